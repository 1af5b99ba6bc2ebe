# The library's outer products of a residual vector: the full n by n
# matrix, its upper triangle, its diagonal.

tdq_outer <- function(x) {
  x <- as_resid(x)
  n <- length(x)
  check_int_size(as.double(n) * n, sprintf("`x` gives an outer product of %d by %d", n, n))
  matrix(check_finite_result(c_outerprod(x), "the outer product of `x`"), n, n)
}

tdq_outer_triangular <- function(x) {
  x <- as_resid(x)
  n <- length(x)
  check_int_size(as.double(n) * (n - 1) / 2,
                 sprintf("`x` gives an upper triangle of %d by %d", n, n))
  res <- c_outerprodtriangular(x)
  check_finite_result(res$diag, "the squares of `x`")
  check_finite_result(res$upper, "the products of `x` above the diagonal")
  res
}

tdq_outer_diagonal <- function(x) {
  check_finite_result(c_outerproddiagonal(as_resid(x)), "the squares of `x`")
}
