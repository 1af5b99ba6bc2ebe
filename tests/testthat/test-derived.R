# Derived quantities: their values through the library's own model, and
# their delta-method standard errors against finite differences.

# The fit with other coefficients: the same covariance, other regions.
with_coef <- function(fit, theta) {
  fit$coefficients <- stats::setNames(as.double(theta), names(coef(fit)))
  fit
}

test_that("the standard errors are the delta method with the exact gradient", {
  theta <- coef(fit_two)
  est <- function(th) tdq_derived(with_coef(fit_two, th))$estimate
  J <- sapply(seq_along(theta), function(i) {
    h <- 1e-5 * max(abs(theta[[i]]), 1)
    up <- dn <- theta
    up[i] <- up[i] + h
    dn[i] <- dn[i] - h
    (est(up) - est(dn)) / (2 * h)
  })
  numeric_se <- sqrt(rowSums((J %*% vcov(fit_two)) * J))
  d <- tdq_derived(fit_two)
  expect_equal(d$std.error, numeric_se, tolerance = 1e-6)
  expect_identical(d$quantity, rep(c("height", "fwhm_x", "fwhm_y", "fwhm_major", "fwhm_minor", "angle"), 2))
  q <- qt(0.975, 11)
  expect_equal(d$conf.low, d$estimate - q * d$std.error)
  expect_equal(tdq_derived(fit_two, level = 0.9)$conf.high, d$estimate + qt(0.95, 11) * d$std.error)
})

test_that("height and widths are where the library's model has its peak and half of it", {
  region <- c(x0 = 5, y0 = 4, sx = 1.5, sy = 2.2, rho = 0.45, amp = 50)
  d <- tdq_derived(with_coef(fit_two, c(region, region)))
  val <- stats::setNames(d$estimate[1:6], d$quantity[1:6])
  # The model's value at the centre (a grid point) is the height, with the
  # library's constant for 2 pi.
  expect_equal(val[["height"]], tdq_model(region, 9, 9)[5, 4], tolerance = 1e-15)
  # The model at a distance of half a width along an axis: shift the region
  # so that grid point (5, 5) sits at that offset from its centre.
  at <- function(dx, dy) {
    r <- region
    r[["x0"]] <- 5 - dx
    r[["y0"]] <- 5 - dy
    tdq_model(r, 9, 9)[5, 5]
  }
  phi <- val[["angle"]] * pi / 180
  major <- val[["fwhm_major"]] / 2 * c(cos(phi), sin(phi))
  minor <- val[["fwhm_minor"]] / 2 * c(-sin(phi), cos(phi))
  expect_equal(at(major[1], major[2]), val[["height"]] / 2, tolerance = 1e-12)
  expect_equal(at(-minor[1], -minor[2]), val[["height"]] / 2, tolerance = 1e-12)
  expect_gt(val[["fwhm_major"]], val[["fwhm_minor"]])
  # The marginal profiles' widths are those of the spreads.
  expect_equal(val[c("fwhm_x", "fwhm_y")], 2 * sqrt(2 * log(2)) * region[c("sx", "sy")],
               ignore_attr = TRUE)
})

test_that("the major axis's angle runs counter-clockwise from x in (-90, 90], NA when circular", {
  cases <- data.frame(sx = c(2, 1, 1, 1, 2, 1, 1.3),
                      sy = c(1, 2, 1, 1, 1, 1, 1.3),
                      rho = c(0, 0, 0.5, -0.5, -0.3, 0, 0),
                      angle = c(0, 90, 45, -45, NA, NA, NA))
  for (i in seq_len(nrow(cases))) {
    r <- c(x0 = 10, y0 = 10, sx = cases$sx[i], sy = cases$sy[i], rho = cases$rho[i], amp = 10)
    d <- tdq_derived(with_coef(fit_two, c(r, r)))
    got <- d$estimate[d$quantity == "angle"][1]
    if (i == 5) {
      expect_true(got > -45 && got < 0, info = "a wide region tilted clockwise")
    } else if (is.na(cases$angle[i])) {
      expect_true(is.na(got) && is.na(d$std.error[6]), info = paste("circular case", i))
      expect_equal(d$estimate[4], d$estimate[5], info = "a circle's axes are equal")
    } else {
      expect_equal(got, cases$angle[i], info = paste("case", i))
    }
  }
})

test_that("the derived table prints a line per region", {
  out <- capture.output(print(tdq_derived(fit_two)))
  expect_true(any(grepl("^region 1 ", out)) && any(grepl("^region 2 ", out)))
  expect_s3_class(tdq_derived(fit_two), "data.frame")
})
