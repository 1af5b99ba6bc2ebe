# The fit point by point: augment() and predict() at new points.

test_that("predict() at grid points gives the fitted values' bits, off the grid the library's model", {
  grid <- expand.grid(x = seq_len(fit_two$dimx), y = seq_len(fit_two$dimy))
  expect_identical(predict(fit_two, newdata = grid), as.vector(fitted(fit_two)))
  th <- coef(fit_two)
  density <- function(px, py, K) {
    v <- 0
    for (j in 1:2) {
      p <- th[6 * (j - 1) + 1:6]
      S <- tdqS4:::region_cov(p)
      d <- c(px - p[[1]], py - p[[2]])
      v <- v + p[[6]] / (K * sqrt(det(S))) * exp(-0.5 * sum(d * solve(S, d)))
    }
    v
  }
  off <- data.frame(x = c(8.25, 15.5, -3, 30.75), y = c(7.5, 13.125, 2, 40))
  p <- predict(fit_two, newdata = off)
  want <- mapply(density, off$x, off$y, MoreArgs = list(K = 6.283186))
  expect_equal(p, want, tolerance = 1e-13)
  # the library's constant, not 2 pi: they differ in the eighth digit
  expect_gt(max(abs(p / mapply(density, off$x, off$y, MoreArgs = list(K = 2 * pi)) - 1)[1:2]), 1e-8)
  # standard errors: on the grid as predict(se.fit = TRUE) has them
  s <- predict(fit_two, newdata = as.matrix(grid[c(1, 200, 333), ]), se.fit = TRUE)
  expect_equal(s$se.fit, predict(fit_two, se.fit = TRUE)$se.fit[c(1, 200, 333)], tolerance = 1e-10)
  expect_identical(s$df, fit_two$df)
  h <- predict(fit_two, newdata = data.frame(x = c(8, 8 + 1e-9), y = 7), se.fit = TRUE)
  expect_equal(h$se.fit[1], h$se.fit[2], tolerance = 1e-6)
  for (bad in list(data.frame(a = 1), matrix(1, 1, 3), data.frame(x = NA, y = 1), "x"))
    expect_error(predict(fit_two, newdata = bad), "`newdata` must be points", class = "tdq_error")
})

test_that("augment() has a row per grid point; with newdata the predictions", {
  a <- augment(fit_two)
  expect_identical(names(a), c("x", "y", "data", ".fitted", ".resid", ".weight", ".used"))
  expect_identical(nrow(a), fit_two$n)
  expect_identical(matrix(a$.fitted, fit_two$dimx), fitted(fit_two))
  expect_identical(a$.resid, a$data - a$.fitted)
  expect_identical(a$data[a$x == 3 & a$y == 5], fit_two$data[3, 5])
  expect_true(all(a$.used))
  masked <- fit_two
  masked$mask <- matrix(TRUE, fit_two$dimx, fit_two$dimy)
  masked$mask[2, 3] <- FALSE
  expect_identical(which(!augment(masked)$.used), 2L + (3L - 1L) * fit_two$dimx)
  se <- augment(fit_two, se_fit = TRUE)$.se.fit
  expect_identical(se, as.vector(predict(fit_two, se.fit = TRUE)$se.fit))
  nd <- data.frame(x = c(1, 2.5), y = c(1, 3), label = c("a", "b"))
  an <- augment(fit_two, newdata = nd, se_fit = TRUE)
  expect_identical(an$label, nd$label)
  expect_identical(an$.fitted, predict(fit_two, newdata = nd))
  expect_error(augment(fit_two, se_fit = NA), "`se_fit` must be TRUE or FALSE", class = "tdq_error")
})

test_that("predictions carry the fit's background", {
  sim <- tdq_synthetic(24, 20, data.frame(x0 = c(8, 16), y0 = c(7, 13), sx = 2, sy = 2, rho = 0, amp = c(60, 90)),
                       trials = 6, sd = 0.5, seed = 1)
  tilt <- array(outer(1:24, 1:20, function(x, y) 5 + 0.1 * x), c(24, 20, 6))
  f <- tdq_fit(sim$trials + tilt, k = 2, background = "plane")
  grid <- expand.grid(x = 1:24, y = 1:20)
  expect_identical(predict(f, newdata = grid), as.vector(fitted(f)))
  b <- coef(f)[c("b0", "bx", "by")]
  plane <- function(x, y) b[[1]] + b[[2]] * (x - 12.5) + b[[3]] * (y - 10.5)
  # far off the grid the regions are 0 and the plane is all
  expect_equal(predict(f, newdata = data.frame(x = 90.5, y = -60)), unname(plane(90.5, -60)), tolerance = 1e-14)
  # and so do one image's model-based errors, with points left out
  mask <- matrix(TRUE, 24, 20)
  mask[1:4, ] <- FALSE
  one <- tdq_fit(sim$trials[, , 1] + tilt[, , 1], k = 2, background = "plane", mask = mask)
  for (fit in list(f, one)) {
    s <- predict(fit, newdata = grid[c(2, 5, 77), ], se.fit = TRUE)
    expect_equal(s$se.fit, predict(fit, se.fit = TRUE)$se.fit[c(2, 5, 77)], tolerance = 1e-10)
    expect_true(all(s$se.fit > 0))
    expect_identical(augment(fit, newdata = grid[c(2, 5, 77), ], se_fit = TRUE)$.se.fit, s$se.fit)
  }
})
