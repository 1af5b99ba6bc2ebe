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

test_that("the scores on the windows are those of the whole gradient, to the terms the windows leave out", {
  s <- tdq_crowded(64, 48, k = 6, trials = 5, spread = c(1.5, 3), seed = 4)
  theta <- as.vector(t(as.matrix(s$regions)))
  # a region off the grid has an empty window and no block
  theta[31:36] <- c(-400, -400, 2, 2, 0, 5)
  # data in units of 2^3 and points left out
  trials <- 8 * s$trials
  w <- rep(1.5, 64 * 48)
  w[c(5, 700, 1500)] <- Inf
  u <- tdqS4:::fit_units(rowMeans(trials, dims = 2L), w, length(theta))
  layout <- tdqS4:::window_layout(theta, 64, 48)
  G <- tdqS4:::window_blocks(theta, layout)$blocks
  expect_null(G[[6]])
  f <- tdqS4:::to_scaled(tdqS4:::exact_model(theta, 64, 48), u, "data")
  ws <- tdqS4:::to_scaled(w, u, "weights")
  got <- tdqS4:::estfun_trials(G, layout, ws, trials, f, u, rep(sqrt(20), 5))
  Y <- matrix(trials, ncol = 5)
  Y[!is.finite(w), ] <- 0
  dense <- crossprod(tdqS4:::c_fderiv(theta, 64, 48), (tdqS4:::to_scaled(Y, u, "data") - f) / ws) / sqrt(20)
  # the windows leave out terms below 1e-17 of each region's peak
  expect_equal(got, dense, tolerance = 1e-12, ignore_attr = TRUE)
  expect_identical(got[31:36, ], matrix(0, 6, 5))
})
