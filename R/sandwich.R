# Outer products of a residual vector and the sandwich middle term in
# memory.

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

meat_dimnames <- function(grad) {
  nm <- colnames(grad)
  list(nm, nm)
}

tdq_meat <- function(grad, weights, rcross, rescaled = FALSE) {
  grad <- as_grad(grad)
  n <- nrow(grad)
  np <- ncol(grad)
  w <- as_weights(weights, "weights", n)
  rescaled <- as_flag(rescaled, "rescaled")
  check_int_size(as.double(n) * n, sprintf("`rcross` for the %d rows of `grad` is %d by %d", n, n, n))
  rcross <- as_real_matrix(rcross, "rcross", n, n)
  # In the caller's units wherever the library's arithmetic stays in
  # double range in them (the same bits as ever); otherwise on inputs
  # scaled by powers of two (see R/scaling.R), the middle term scaled back
  # and the rescaled matrix left in the scaled units, with its exponent.
  if (library_in_range(log2_top(grad), w, log2_top(rcross), n)) {
    res <- c_inner_sandwich(grad, w, rcross, n, np)
    check_finite_result(res$meat, "the middle term")
    back <- res$meat
    pow2 <- NULL
  } else {
    eg <- top_exponent(grad)
    ek <- top_exponent(rcross)
    ew <- weight_exponent(w)
    res <- c_inner_sandwich(times_pow2(grad, -eg), times_pow2(w, -ew), times_pow2(rcross, -ek), n, np)
    check_finite_result(res$meat, "the middle term")
    back <- check_scaled_back(res$meat, times_pow2(res$meat, 2 * eg + ek - 2 * ew), "the middle term")
    pow2 <- 2 * ew - ek
  }
  meat <- matrix(back, np, np, dimnames = meat_dimnames(grad))
  if (!rescaled) return(meat)
  v <- matrix(res$rcross, n, n)
  attr(v, "pow2") <- pow2
  list(meat = meat, rescaled = v)
}
