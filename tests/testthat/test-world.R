# Results in the world's coordinates, standard errors through the map.

# fit_two's trials on a map: an oblique NIfTI-like slice (3 world axes) or
# anisotropic pixels drawn with y down (a TIFF's).
with_grid <- function(fit, map, y_down = FALSE, format = "nifti") {
  fit$grid <- tdqS4:::new_tdq_grid(format, "trials", y_down, sqrt(colSums(map$A^2)), map$unit, map)
  fit
}
oblique <- list(A = matrix(c(-2, 0, 0.3, 0.1, 2.5, 0), 3), b = c(90, -126, -72),
                axes = c("x", "y", "z"), unit = "mm", projection = NULL)
pixels <- list(A = diag(c(0.2, 0.3)), b = c(-0.1, -0.15), axes = c("x", "y"), unit = "micron",
               projection = NULL)

test_that("centres and widths go through the map, their standard errors with them", {
  fit <- with_grid(fit_two, oblique)
  w <- tidy(fit, units = "world")
  expect_identical(w$term, rep(c("x", "y", "z", "sx", "sy", "rho", "amp"), 2))
  expect_identical(unique(w$unit[w$term %in% c("x", "sx")]), "mm")
  th <- coef(fit)
  for (j in 1:2) {
    idx <- 6 * (j - 1) + 1:6
    r <- w[w$region == j, ]
    V <- vcov(fit)[idx[1:2], idx[1:2]]
    expect_equal(r$estimate[1:3], drop(oblique$b + oblique$A %*% th[idx[1:2]]), tolerance = 1e-14)
    expect_equal(r$std.error[1:3], sqrt(diag(oblique$A %*% V %*% t(oblique$A))), tolerance = 1e-12)
    L <- sqrt(colSums(oblique$A^2))
    expect_equal(r$estimate[4:5], unname(th[idx[3:4]] * L), tolerance = 1e-14)
    expect_equal(r$std.error[4:5], unname(tdqS4:::fit_se(fit)[idx[3:4]] * L), tolerance = 1e-12)
    expect_identical(r$estimate[6:7], unname(th[idx[5:6]]))
  }
  expect_equal(w$conf.high - w$estimate, qt(0.975, fit$df) * w$std.error, tolerance = 1e-12)
  s <- summary(fit, units = "world")
  expect_identical(rownames(s$coefficients)[1:3], c("x.1", "y.1", "z.1"))
  expect_output(print(s), "World units: x in mm, y in mm, z in mm, sx in mm, sy in mm")
  # tidy() in the grid's units is unchanged by a map
  expect_identical(tidy(fit), tidy(fit_two))
})

test_that("widths at half maximum are those of the region's covariance in world lengths", {
  for (y_down in c(FALSE, TRUE)) {
    fit <- with_grid(fit_two, pixels, y_down, "tiff")
    d <- tdq_derived(fit, units = "world")
    g <- tdq_derived(fit_two)
    th <- coef(fit)
    for (j in 1:2) {
      p <- th[6 * (j - 1) + 1:6]
      Sw <- pixels$A %*% tdqS4:::region_cov(p) %*% t(pixels$A)
      ev <- eigen(Sw, symmetric = TRUE)
      dj <- d[d$region == j, ]
      c <- 2 * sqrt(2 * log(2))
      expect_equal(dj$estimate[dj$quantity == "fwhm_major"], c * sqrt(ev$values[1]), tolerance = 1e-12)
      expect_equal(dj$estimate[dj$quantity == "fwhm_minor"], c * sqrt(ev$values[2]), tolerance = 1e-12)
      expect_equal(dj$estimate[dj$quantity == "fwhm_x"], c * sqrt(Sw[1, 1]), tolerance = 1e-12)
      ang <- atan2(ev$vectors[2, 1], ev$vectors[1, 1]) * 180 / pi
      ang <- ((ang + 90) %% 180) - 90
      expect_equal(dj$estimate[dj$quantity == "angle"], if (y_down) -ang else ang, tolerance = 1e-9)
      expect_identical(dj$estimate[1], g$estimate[g$region == j][1])   # the height, in the data's units
    }
    # standard errors: the delta method through the map, checked against
    # differences of the world quantities
    V <- vcov(fit)[3:5, 3:5]
    f <- function(q) {
      p <- th[1:6]
      p[3:5] <- q
      Sw <- pixels$A %*% tdqS4:::region_cov(p) %*% t(pixels$A)
      2 * sqrt(2 * log(2)) * sqrt(eigen(Sw, symmetric = TRUE)$values[1])
    }
    h <- 1e-6
    J <- vapply(1:3, function(i) {
      e <- replace(numeric(3), i, h)
      (f(th[3:5] + e) - f(th[3:5] - e)) / (2 * h)
    }, 0)
    se <- sqrt(drop(t(J) %*% V %*% J))
    expect_equal(d$std.error[d$region == 1 & d$quantity == "fwhm_major"], se, tolerance = 1e-6)
  }
})

test_that("world units are refused, naming why, where the trials carry no map", {
  expect_error(tidy(fit_two, units = "world"), "carry no pixel size or world map", class = "tdq_error")
  fit <- fit_two
  fit$grid <- tdqS4:::new_tdq_grid("fits", "sky.fits", FALSE, refuse = "its axes use the SIN projection")
  for (f in list(function() tidy(fit, units = "world"), function() summary(fit, units = "world"),
                 function() tdq_derived(fit, units = "world")))
    expect_error(f(), "sky.fits gives no world coordinates \\(its axes use the SIN projection\\)",
                 class = "tdq_error")
  expect_error(tidy(fit_two, units = "mm"), "`units` must be \"grid\" or \"world\"", class = "tdq_error")
})

test_that("a shipped TIFF stack goes from its path to a fit in microns", {
  skip_if_not_installed("tiff")
  path <- system.file("extdata", "cells.tif", package = "tdqS4")
  # the bright cell and the faint one, the camera's offset of 100 taken
  # off (arithmetic keeps the grid) and its hot pixel weighted out
  trials <- tdq_read_trials(path) - 100
  w <- matrix(1, 48, 32)
  w[41, 26] <- 1e100
  fit <- tdq_fit(trials, k = 2, weights = w)
  expect_identical(fit$grid$unit, "micron")
  expect_true(fit$grid$y_down)
  w <- tidy(fit, units = "world")
  # at Fiji's (x - 0.5) * 0.16 microns
  x <- w$estimate[w$term == "x"]
  expect_equal(sort(x), (c(16, 24) - 0.5) * 0.16, tolerance = 0.02)
  expect_identical(tdq_start(path, 1), tdq_start(rowMeans(tdq_read_trials(path), dims = 2), 1))
  # the selection and a study of files keep the grid too
  sel <- tdq_select(path, k = 1:2, criterion = "AIC", background = "constant")
  expect_identical(sel$fit$grid$unit, "micron")
  study <- tdq_fit_many(c(a = path), k = 2, background = "constant", reader = tdqS4::tdq_read_trials)
  expect_identical(tidy(study$fits$a, units = "world")$unit[1], "micron")
})

test_that("plot()'s world axes put round world values where the map puts them", {
  ax <- tdqS4:::world_axes(pixels, c(24, 20))
  expect_equal(pixels$b[1] + pixels$A[1, 1] * ax$x$at, as.numeric(ax$x$labels), tolerance = 1e-12)
  expect_equal(pixels$b[2] + pixels$A[2, 2] * ax$y$at, as.numeric(ax$y$labels), tolerance = 1e-12)
  expect_identical(c(ax$x$label, ax$y$label), c("x (micron)", "y (micron)"))
  expect_equal(ax$asp, 1.5)
  # an oblique slice: distances along the grid's axes from pixel 1
  ob <- tdqS4:::world_axes(oblique, c(24, 20))
  expect_identical(ob$y$label, "y offset (mm)")
  L <- sqrt(sum(oblique$A[, 2]^2))
  expect_equal((ob$y$at - 1) * L, as.numeric(ob$y$labels), tolerance = 1e-12)
  pdf(NULL)
  on.exit(dev.off())
  expect_silent(plot(with_grid(fit_two, pixels, TRUE, "tiff"), units = "world"))
  expect_error(plot(fit_two, units = "world"), "carry no pixel size or world map", class = "tdq_error")
})
