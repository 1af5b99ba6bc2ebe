# The outer products and the middle term in memory, against R's own
# arithmetic.

test_that("the three outer products agree with R's outer()", {
  x <- c(1.5, -2, 0.25, 3)
  full <- tdq_outer(x)
  expect_identical(full, outer(x, x))
  tri <- tdq_outer_triangular(x)
  # The products above the diagonal, row by row, are the strict lower
  # triangle of R's column-major matrix taken column by column.
  expect_identical(tri$upper, full[lower.tri(full)])
  expect_identical(tri$diag, x * x)
  expect_identical(tdq_outer_diagonal(x), x * x)
  expect_identical(tdq_outer_triangular(3), list(diag = 9, upper = numeric(0)))
})

test_that("the middle term is G' V G with V = K / (w w'), and the rescaled matrix on request", {
  set.seed(7)
  G <- tdq_gradient(reg2, 5, 4)
  w <- runif(20, 0.5, 2)
  r <- matrix(rnorm(60), 20, 3)
  K <- tcrossprod(r)
  m <- tdq_meat(G, w, K)
  V <- K / outer(w, w)
  expect_identical(dimnames(m), list(colnames(G), colnames(G)))
  expect_equal(m, crossprod(G, V %*% G), tolerance = 1e-12)
  both <- tdq_meat(G, w, K, rescaled = TRUE)
  expect_identical(both$meat, m)
  expect_identical(both$rescaled, V)
})
