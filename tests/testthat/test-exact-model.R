# The model and the sum of squares that the fit reports, formed region by
# region on boxes, against the library's gauss and ssqgauss on the whole
# grid: the same bytes (signed zeros and NaNs included).

same_bytes <- function(a, b) identical(a, b, num.eq = FALSE)

# Both ways on one table of regions, with data and weights drawn from the
# same seed.
expect_exact <- function(regions, dimx, dimy, info) {
  theta <- as.vector(t(as.matrix(regions)))
  want <- tdqS4:::c_gauss(theta, dimx, dimy)
  got <- tdqS4:::exact_model(theta, dimx, dimy)
  expect_true(same_bytes(got, want), info = info)
  set.seed(7)
  data <- ifelse(is.finite(want), want, 0) + stats::rnorm(length(want), sd = 0.1)
  w <- stats::runif(length(want), 0.5, 2)
  expect_true(same_bytes(tdqS4:::exact_ssq(theta, data, w, dimx, dimy),
                         tdqS4:::c_ssqgauss(theta, data, w, dimx, dimy)), info = info)
}

test_that("the model on boxes is the library's on the whole grid, crowded or sparse", {
  s <- tdq_crowded(160, 140, k = 40, trials = 1, spread = c(1.5, 4), height = c(3, 10), rho = 0.4,
                   seed = 2)$regions
  # Amplitudes of either sign and of zero, correlations at the edge of the
  # boxes' rule, and centres between points, near the edges and off the grid.
  s$amp[1:10] <- -s$amp[1:10]
  s$amp[11:12] <- 0
  s$rho[13:16] <- c(0.995, -0.995, 0.99, -0.9)
  s[17, 1:2] <- c(-3.5, 70.25)
  s[18, 1:2] <- c(161.5, -2)
  s[19, 1:2] <- c(1, 1)
  s[20, 3:4] <- c(0.01, 0.01)
  expect_exact(s, 160, 140, "crowded")
  # Two narrow regions far apart: between them the model is made of terms
  # far below any sum but not zero (exp of -40 to -745), which a box too
  # small would drop.
  sparse <- data.frame(x0 = c(40.3, 330.6), y0 = c(30.2, 31.7), sx = c(2, 1.6), sy = c(1.5, 2.4),
                       rho = c(0.5, -0.995), amp = c(1e-3, -1e5))
  expect_exact(sparse, 400, 60, "sparse")
})

test_that("regions whose boxes cannot be trusted are evaluated on the whole grid", {
  # A grid wide enough that the proper regions' boxes cover little of it.
  base <- data.frame(x0 = c(40, 150, 260), y0 = c(30, 250, 120), sx = c(2, 3, 1.5), sy = c(2.5, 1.5, 2),
                     rho = c(0.2, -0.3, 0.1), amp = c(50, 80, 60))
  # Each of these makes some or all of the model NaN, infinite or tiny on the
  # whole grid; put among proper regions, first and last.
  odd <- list(
    zero_sx = c(50, 30, 0, 2, 0, 10),
    rho_one = c(3, 3, 0.1, 0.3, 1, 1),              # a tiny det: values far out on its line
    rho_above = c(50, 30, 2, 2, 1.5, 10),
    rho_near_one = c(50, 30, 2, 2, 0.9999, 10),
    factor_overflows = c(50, 30, 0.01, 0.01, 0, 1e308),
    far_off = c(1e200, 30, 2, 2, 0.3, 10),         # kxx dx overflows: NaN
    far_off_plain = c(-1e170, 30, 2, 2, 0, 10),
    huge_spread = c(50, 30, 1e160, 2, 0.2, 10),
    tiny_spread = c(50, 30, 1e-160, 1e-160, 0, 10),
    wide = c(50, 30, 40, 60, 0.5, 1e4))
  for (nm in names(odd)) {
    o <- as.data.frame(as.list(stats::setNames(odd[[nm]], names(base))))
    expect_exact(rbind(base, o), 300, 300, paste(nm, "last"))
    expect_exact(rbind(o, base), 300, 300, paste(nm, "first"))
  }
})
