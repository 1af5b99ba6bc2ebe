# The one equilibrated solve that the search's steps, the start's steps and
# the covariance share.

test_that("the equilibrated solve is right at any scale of the parameters, dense or sparse, and NULL where singular", {
  solve_eq <- tdqS4:::equilibrated_solve
  withr::with_seed(7, {
    A <- crossprod(matrix(rnorm(40 * 6), 40, 6))
    b <- rnorm(6)
    R <- matrix(rnorm(18), 6, 3)
  })
  # parameters whose units differ by 2^50: unscaled, H looks singular
  scale <- 2^c(-20, 0, 10, 30, -5, 3)
  H <- A * outer(scale, scale)
  d <- diag(H)
  Hs <- Matrix::forceSymmetric(Matrix::Matrix(H, sparse = TRUE))
  for (h in list(H, Hs)) {
    x <- solve_eq(h, b, d)
    expect_true(is.vector(x) && length(x) == 6L)
    expect_equal(x * scale, solve(A, b / scale), tolerance = 1e-12)
    X <- solve_eq(h, R, d)
    expect_identical(dim(X), c(6L, 3L))
    expect_equal(X * scale, solve(A, R / scale), tolerance = 1e-12)
    # damped: (H + lambda diag(d)) x = b
    expect_equal(solve_eq(h, b, d, 0.5) * scale, solve(A + 0.5 * diag(diag(A)), b / scale), tolerance = 1e-12)
  }
  # two copies of one parameter
  Hsing <- H[c(1:5, 5), c(1:5, 5)]
  expect_null(solve_eq(Hsing, b, diag(Hsing)))
  expect_null(solve_eq(Matrix::forceSymmetric(Matrix::Matrix(Hsing, sparse = TRUE)), b, diag(Hsing)))
})
