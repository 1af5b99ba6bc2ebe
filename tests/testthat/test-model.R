test_that("regions and theta convert both ways, with named parameters", {
  theta <- tdq_theta(reg2)
  expect_identical(names(theta), c(paste0(c("x0", "y0", "sx", "sy", "rho", "amp"), ".1"),
                                   paste0(c("x0", "y0", "sx", "sy", "rho", "amp"), ".2")))
  expect_identical(unname(theta[7:12]), unlist(reg2[2, ], use.names = FALSE))
  expect_equal(tdq_regions(theta), reg2, ignore_attr = TRUE)
  # Column order of the table does not matter; names do.
  expect_identical(tdq_theta(reg2[, 6:1]), theta)
})

test_that("the model is a dimx by dimy matrix with element [x, y] at grid point (x, y)", {
  r <- data.frame(x0 = 4, y0 = 2, sx = 0.3, sy = 0.3, rho = 0, amp = 1)
  m <- tdq_model(r, 5, 3)
  expect_identical(dim(m), c(5L, 3L))
  expect_identical(which(m == max(m), arr.ind = TRUE)[1, ], c(row = 4L, col = 2L))
  expect_identical(tdq_model(reg1, 3, 3)[2, 2], 1 / 6.283186)
})

test_that("the weighted sum of squares is that of the model against the data", {
  set.seed(3)
  data <- tdq_model(reg2, 5, 4) + matrix(rnorm(20), 5, 4)
  w <- matrix(seq(0.5, 2, length.out = 20), 5, 4)
  expect_equal(tdq_ssq(reg2, data, w), sum((data - tdq_model(reg2, 5, 4))^2 / w), tolerance = 1e-13)
  expect_identical(tdq_ssq(reg2, data, 2), tdq_ssq(reg2, data, matrix(2, 5, 4)))
})

test_that("the gradient has a named column per parameter and matches finite differences", {
  G <- tdq_gradient(reg2, 5, 4)
  expect_identical(dim(G), c(20L, 12L))
  expect_identical(colnames(G), names(tdq_theta(reg2)))
  theta <- tdq_theta(reg2)
  h <- 1e-6
  fd <- vapply(seq_along(theta), function(k) {
    up <- theta; up[k] <- up[k] + h
    dn <- theta; dn[k] <- dn[k] - h
    as.vector(tdq_model(up, 5, 4) - tdq_model(dn, 5, 4)) / (2 * h)
  }, numeric(20))
  expect_equal(unname(G), fd, tolerance = 1e-6)
})
