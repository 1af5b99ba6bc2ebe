# A background fitted with the regions: a camera's offset and the sky's
# level, a tilted plane, the two search paths and the three routes, the
# warning where the data sit on a level, and the fit's methods.

stars <- data.frame(x0 = c(14, 31, 22), y0 = c(15, 20, 33), sx = c(2, 2.6, 1.8), sy = c(2.2, 1.9, 2.4),
                    rho = c(0.2, -0.3, 0), amp = c(9000, 14000, 7000))

# 12 exposures of three stars on a sky of 1000 counts, Poisson noise.
sky <- withr::with_seed(11, {
  truth <- tdq_model(stars, 44, 46)
  array(stats::rpois(44 * 46 * 12, as.vector(truth) + 1000), c(44, 46, 12))
})

# A camera's offset of 100 under the two regions of sim_two.
offset <- sim_two$trials + 100

# A plane under the same regions.
plane <- sim_two$trials + as.vector(20 + outer(0.3 * (1:24 - 12.5), -0.15 * (1:20 - 10.5), "+"))

on_path <- function(path, code) withr::with_options(list(tdqS4.search_path = path), code)

# The regions' parameters, the regions in the order of their x0, and their
# standard errors in the same order; then the background's.
by_x <- function(fit) {
  o <- order(fit$regions$x0)
  bg <- setdiff(names(coef(fit)), tdqS4:::theta_names(nrow(fit$regions)))
  list(est = c(tdq_theta(fit$regions[o, ]), coef(fit)[bg]),
       se = c(as.vector(t(as.matrix(fit$se[o, ]))), tdqS4:::fit_se(fit)[bg]))
}

# The truth within `z` standard errors of every estimate.
expect_covers <- function(fit, truth, z = 4.5) {
  e <- by_x(fit)
  expect_true(all(is.finite(e$se) & e$se > 0))
  expect_lt(max(abs(e$est - truth) / e$se), z)
}

test_that("a sky of 1000 and a camera's offset of 100: the regions right, the level with its standard error", {
  f <- tdq_fit(sky, k = 3, background = "constant")
  expect_identical(f$background, "constant")
  expect_covers(f, c(tdq_theta(stars[order(stars$x0), ]), b0 = 1000))
  g <- tdq_fit(offset, k = 2, weights = sim_two$weights, background = "constant")
  expect_covers(g, c(tdq_theta(sim_two$regions[order(sim_two$regions$x0), ]), b0 = 100))
  # the regions as the fit without the offset finds them, to a fraction
  # of their errors (the level costs them little)
  e <- by_x(g)
  e0 <- by_x(fit_two)
  expect_lt(max(abs(e$est[1:12] - e0$est) / e0$se), 1.5)
  expect_lt(max(e$se[1:12] / e0$se), 1.3)
  # one image: the level with a model-based standard error
  one <- tdq_fit(offset[, , 1], k = 2, weights = sim_two$weights, background = "constant")
  expect_identical(one$se_type, "model")
  # (its noise is correlated, which model-based errors do not see)
  expect_lt(abs(coef(one)[["b0"]] - 100), 0.2)
  expect_gt(tdqS4:::fit_se(one)[["b0"]], 0)
  expect_identical(tidy(one)$std.error[13], unname(tdqS4:::fit_se(one)[["b0"]]))
})

test_that("a plane's level and slopes are recovered, and both paths and all routes agree", {
  truth <- c(tdq_theta(sim_two$regions[order(sim_two$regions$x0), ]), b0 = 20, bx = 0.3, by = -0.15)
  fits <- list(dense = on_path("dense", tdq_fit(plane, k = 2, weights = sim_two$weights, background = "plane")),
               windows = on_path("windows", tdq_fit(plane, k = 2, weights = sim_two$weights, background = "plane")),
               memory = tdq_fit(plane, k = 2, weights = sim_two$weights, background = "plane", sandwich = "memory"),
               file = tdq_fit(plane, k = 2, weights = sim_two$weights, background = "plane", sandwich = "file"))
  expect_identical(c(fits$dense$path, fits$windows$path), c("dense", "windows"))
  # the library's two routes take the same gradient, background columns and all
  expect_identical(vcov(fits$file), vcov(fits$memory))
  expect_covers(fits$dense, truth)
  expect_identical(names(coef(fits$dense))[13:15], c("b0", "bx", "by"))
  for (nm in c("windows", "memory", "file")) {
    expect_equal(coef(fits[[nm]]), coef(fits$dense), tolerance = 1e-7, info = nm)
    expect_equal(tdqS4:::fit_se(fits[[nm]]), tdqS4:::fit_se(fits$dense), tolerance = 1e-6, info = nm)
    expect_equal(fits[[nm]]$ssq, fits$dense$ssq, tolerance = 1e-10, info = nm)
  }
  # a constant on the same two paths
  c1 <- on_path("dense", tdq_fit(offset, k = 2, background = "constant"))
  c2 <- on_path("windows", tdq_fit(offset, k = 2, background = "constant"))
  expect_equal(coef(c2), coef(c1), tolerance = 1e-7)
  expect_equal(tdqS4:::fit_se(c2), tdqS4:::fit_se(c1), tolerance = 1e-6)
  # the fit reports the model and sum of squares of its estimates
  expect_equal(fitted(c1), tdq_model(c1$regions, 24, 20) + coef(c1)[["b0"]], tolerance = 1e-14)
  expect_equal(c1$ssq, sum((c1$data - fitted(c1))^2), tolerance = 1e-12)
})

test_that("a crowded field on a level: the regions still moving are searched with the level held", {
  s <- tdq_crowded(280, 280, k = 30, trials = 20, spread = c(1.5, 4), height = c(3, 10), rho = 0.4, seed = 1)
  y <- s$trials + 50
  fit <- tdq_fit(y, k = 30, background = "constant")
  expect_identical(fit$path, "windows")
  expect_identical(fit$optimizer$convergence, 0L)
  expect_lt(abs(coef(fit)[["b0"]] - 50), 4 * tdqS4:::fit_se(fit)[["b0"]])
  avg <- rowMeans(y, dims = 2L)
  bg <- tdqS4:::new_background("constant", 280, 280)
  theta0 <- c(tdq_theta(fit$start), b0 = 49)
  model <- tdqS4:::search_model(avg, rep(1, length(avg)), 280, 280, "windows", bg = bg)
  search <- function() tdqS4:::gauss_newton_steps(model, theta0, which(!fit$fixed), fit$lower, fit$upper,
                                                  list(iter.max = 200, eval.max = 2000, rel.tol = 1e-12))
  # plain steps, which leave a few regions moving for the searches on
  # their own that this is about
  withr::local_options(tdqS4.secant = FALSE)
  a <- search()
  b <- withr::with_options(list(tdqS4.settle = FALSE), search())
  expect_gt(a$settled, 0L)
  expect_identical(c(a$convergence, b$convergence), c(0L, 0L))
  expect_lt(max(abs(a$par - b$par) / tdqS4:::fit_se(fit)), 1e-3)
  # the background's column is the last of the bread, its border: the
  # regions' groups are those without it, and none of them meets another
  lin <- tdqS4:::linearise_at(coef(fit), rep(1, length(avg)), 280, 280, "windows", bg)
  lin0 <- tdqS4:::linearise_at(coef(fit)[1:180], rep(1, length(avg)), 280, 280, "windows")
  expect_identical(lin$H$border, 181L)
  expect_identical(lin$H$groups, lin0$H$groups)
  expect_identical(as.matrix(lin$H)[1:180, 1:180], as.matrix(lin0$H))
})

test_that("a search on some regions with the level held sees the data less it, bit for bit", {
  # what the search on the windows of two of the three stars reads (S, its
  # gradient and bread, as the layout moves) is the same with the level
  # handed down as on a copy of the data less the level
  avg <- as.vector(rowMeans(sky, dims = 2L))
  w <- rep(1, length(avg))
  theta <- tdq_theta(stars)
  moved <- theta + rep(c(0.3, -0.2, 0.9, 1.1, 0.05, 0), 3)
  for (b in list(1000.25, c(998.5, 0.37, -0.21))) {
    bg <- tdqS4:::new_background(if (length(b) == 1L) "constant" else "plane", 44, 46)
    held <- tdqS4:::windows_search(avg, w, 44, 46, outside = FALSE, active = 1:2, level = list(b = b, bg = bg))
    copy <- tdqS4:::windows_search(avg - tdqS4:::background_value(b, bg), w, 44, 46, outside = FALSE, active = 1:2)
    for (th in list(theta, moved)) {
      expect_identical(held$ssq(th), copy$ssq(th))
      held$accept(held$pending())
      copy$accept(copy$pending())
      expect_identical(held$linearise(th)[c("g", "H")], copy$linearise(th)[c("g", "H")])
    }
  }
})

test_that("data on a level warn without a background, naming it; level-free data and fitted levels do not", {
  # (the fits themselves go wrong, and say so in other warnings)
  suppressWarnings(expect_warning(tdq_fit(offset, k = 2, weights = sim_two$weights),
                                  "background = \"constant\"", class = "tdq_background_warning"))
  suppressWarnings(expect_warning(tdq_fit(sky, start = stars), "background = \"constant\"",
                                  class = "tdq_background_warning"))
  # a background warning fails the fit, any other is let pass
  quiet <- function(code) withCallingHandlers(code, tdq_background_warning = function(w) stop(w),
                                              warning = function(w) invokeRestart("muffleWarning"))
  expect_s3_class(quiet(tdq_fit(sim_two$trials, k = 2, weights = sim_two$weights)), "tdq_fit")
  expect_s3_class(quiet(tdq_fit(offset, k = 2, background = "constant")), "tdq_fit")
  # many trials shrink the average's noise, not a single trial's: regions
  # over most of the grid lift the average's median, and do not warn
  wide <- tdq_synthetic(30, 30, data.frame(x0 = 15, y0 = 15, sx = 9, sy = 8, rho = 0, amp = 2e4),
                        trials = 40, sd = 1, seed = 2)
  expect_gt(median(rowMeans(wide$trials, dims = 2L)), 10)
  expect_s3_class(quiet(tdq_fit(wide$trials, k = 1)), "tdq_fit")
  # trials with next to no noise: the start's misfit is no level
  one <- sim_two$trials[, , 1]
  near <- array(c(one, one + 1e-11 * sin(seq_along(one))), c(24, 20, 2))
  expect_s3_class(quiet(tdq_fit(near, k = 2)), "tdq_fit")
})

test_that("the background in the methods: its own terms, the intervals, the model's errors, slim fits", {
  f <- tdq_fit(plane, k = 2, weights = sim_two$weights, background = "plane")
  td <- tidy(f)
  expect_identical(td$term[13:15], c("b0", "bx", "by"))
  expect_identical(td$region[13:15], rep(NA_integer_, 3))
  expect_identical(nrow(f$regions), 2L)
  expect_identical(dim(vcov(f)), c(15L, 15L))
  expect_identical(rownames(confint(f))[13:15], c("b0", "bx", "by"))
  expect_identical(glance(f)$npar, 15L)
  expect_identical(glance(f)$regions, 2L)
  out <- capture.output(print(f))
  expect_match(out[3], "^estimates \\(sandwich")
  expect_true(any(grepl("^background \\(plane, slopes about the centre x = 12.5, y = 10.5\\): b0 = ", out)))
  sm <- capture.output(summary(f))
  expect_true(any(grepl("^b0 ", sm)))
  expect_true(any(grepl("^Background: a plane under the regions, b0 its level at the grid's centre \\(x = 12.5, y = 10.5\\)", sm)))
  expect_identical(tdq_derived(f)$region, rep(1:2, each = 6L))
  # the level's uncertainty reaches every point, beyond every window
  p <- predict(f, se.fit = TRUE)
  expect_true(all(p$se.fit > 0))
  expect_equal(p$se.fit[1, 1]^2, drop(crossprod(c(1, 1 - 12.5, 1 - 10.5), vcov(f)[13:15, 13:15]) %*%
                                        c(1, 1 - 12.5, 1 - 10.5)), tolerance = 1e-3)
  # a slim fit rebuilds the model, background included, to the bit
  slim <- tdqS4:::slim_fit(f, list(dataset = "a", path = NULL, reader = NULL))
  expect_identical(fitted(slim), fitted(f))
  # its coefficients as a start: the same optimum
  again <- tdq_fit(plane, start = coef(f), weights = sim_two$weights, background = "plane")
  expect_equal(coef(again), coef(f), tolerance = 1e-8)
  expect_error(tdq_fit(plane, start = coef(f), background = "constant"),
               "`start` must be regions, with background terms only those of background = \"constant\"",
               class = "tdq_error")
  expect_error(tdq_fit(plane, k = 2, background = "tilted"), "`background` must be one of \"none\"",
               class = "tdq_error")
})

test_that("points left out add nothing to the background: the plane of the smaller grid, moved to its centre", {
  y <- plane
  y[1:3, , ] <- NaN
  y[, 19:20, ] <- NA
  for (path in c("dense", "windows")) {
    f <- on_path(path, tdq_fit(y, k = 2, background = "plane"))
    g <- tdq_fit(plane[4:24, 1:18, ], start = transform(f$start, x0 = x0 - 3), background = "plane")
    shift <- rep(c(-3, 0, 0, 0, 0, 0), 2)
    expect_equal(coef(f)[1:12] + shift, coef(g)[1:12], tolerance = 1e-7, info = path)
    expect_equal(tdqS4:::fit_se(f)[1:12], tdqS4:::fit_se(g)[1:12], tolerance = 1e-6, info = path)
    expect_equal(coef(f)[c("bx", "by")], coef(g)[c("bx", "by")], tolerance = 1e-7, info = path)
    # the small grid's centre (11, 9.5) is (14, 9.5) on the large one, whose centre is (12.5, 10.5)
    expect_equal(coef(f)[["b0"]] + 1.5 * coef(f)[["bx"]] - coef(f)[["by"]], coef(g)[["b0"]], tolerance = 1e-8,
                 info = path)
  }
})

test_that("a known level is fixed, and a level bounded, by the background's names", {
  f <- tdq_fit(offset, k = 2, weights = sim_two$weights, background = "constant", fixed = c(b0 = 100))
  expect_identical(coef(f)[["b0"]], 100)
  expect_identical(unname(tdqS4:::fit_se(f)["b0"]), 0)
  # the same fit as of the data less the level, from the same start
  g <- tdq_fit(offset - 100, k = 2, weights = sim_two$weights)
  expect_equal(f$start, g$start, tolerance = 1e-8)
  expect_equal(coef(f)[1:12], coef(g), tolerance = 1e-7)
  expect_equal(tdqS4:::fit_se(f)[1:12], tdqS4:::fit_se(g), tolerance = 1e-6)
  expect_warning(tdq_fit(plane, k = 2, weights = sim_two$weights, background = "plane",
                         lower = c(bx = 0.35), fixed = c(rho = 0)), "bx at a bound")
  b <- tdq_fit(plane, k = 2, weights = sim_two$weights, background = "plane", upper = c(by = 0),
               fixed = list(bx = 0.3))
  expect_identical(coef(b)[["bx"]], 0.3)
  expect_lt(coef(b)[["by"]], 0)
  expect_error(tdq_fit(offset, start = c(coef(f)[1:12], b0 = 90), background = "constant", lower = c(b0 = 95)),
               "`lower` must be a bound that the background's start lies within \\(b0: start 90\\)",
               class = "tdq_error")
  expect_error(tdq_fit(offset, k = 2, background = "constant", fixed = c(b0 = NA)),
               "`fixed` must be finite numbers for the background's terms \\(b0\\)", class = "tdq_error")
  expect_error(tdq_fit(offset, k = 2, fixed = c(b0 = 100)), "`fixed` must be .*unknown: b0", class = "tdq_error")
})

test_that("the selection and a study fit the background too", {
  s <- suppressWarnings(tdq_select(offset, k = 1:3, background = "constant"))
  expect_identical(s$k, 2L)
  expect_identical(names(coef(s$fit))[13], "b0")
  expect_lt(abs(coef(s$fit)[["b0"]] - 100), 4 * tdqS4:::fit_se(s$fit)[["b0"]])
  expect_equal(coef(update(s$fit)), coef(s$fit), tolerance = 1e-6)
  m <- tdq_fit_many(list(a = offset, b = offset + 5, flat = array(1, dim(offset))), k = 2,
                    background = "constant")
  b0 <- m$table[m$table$term %in% "b0", ]
  # a dataset that failed has the background's row too, NA
  expect_identical(b0$dataset, c("a", "b", "flat"))
  expect_true(is.na(b0$estimate[3]))
  expect_equal(b0$estimate[2] - b0$estimate[1], 5, tolerance = 1e-8)
  expect_identical(fitted(m$fits$a), fitted(tdq_fit(offset, k = 2, background = "constant")))
})

test_that("a region spread over the whole grid beside a background is flagged, its errors NA", {
  start <- rbind(sim_two$regions, data.frame(x0 = 12, y0 = 10, sx = 40, sy = 40, rho = 0, amp = 1e4))
  flat <- NULL
  f <- withCallingHandlers(
    tdq_fit(offset, start = start, fixed = c(sx.3 = 40, sy.3 = 40), background = "constant"),
    warning = function(w) {
      if (grepl("spreads over the whole grid", conditionMessage(w))) flat <<- conditionMessage(w)
      invokeRestart("muffleWarning")
    })
  expect_match(flat, "region 3 spreads over the whole grid.*the background's standard errors are NA")
  expect_identical(f$flat_regions, 3L)
  se <- tdqS4:::fit_se(f)
  expect_true(all(is.na(se[c("x0.3", "y0.3", "rho.3", "amp.3", "b0")])))
  expect_identical(unname(se[c("sx.3", "sy.3")]), c(0, 0))
  expect_true(all(is.finite(se[1:12]) & se[1:12] > 0))
  expect_true(any(grepl("region 3 spreads over the whole grid", capture.output(print(f)))))
  # The sandwich package's bread() leaves them out as vcov() does.
  if (requireNamespace("sandwich", quietly = TRUE))
    expect_identical(is.na(diag(sandwich::bread(f))), is.na(se))
})

test_that("on a large grid the level is judged on strided points, as on the whole grid", {
  # Regions moved to the coarse grid give the whole grid's model at its points.
  theta <- tdq_theta(data.frame(x0 = c(40.3, 180.7, 250), y0 = c(60.2, 150.5, 33), sx = c(1.5, 4, 2.2),
                                sy = c(2.5, 3, 1.1), rho = c(0.3, -0.5, 0), amp = c(500, 2000, 80)))
  full <- matrix(tdqS4:::exact_model(theta, 301L, 290L), 301L, 290L)
  s <- tdqS4:::level_stride(301 * 290)
  expect_identical(s, 2L)
  sub <- tdqS4:::strided_model(theta, 301L, 290L, s)
  expect_equal(sub, as.vector(full[seq(1L, 301L, by = s), seq(1L, 290L, by = s)]), tolerance = 1e-12)
  # The warning on such a grid: data on a level, and the same data without it.
  sim <- tdq_synthetic(301, 290, tdq_regions(theta), trials = 5, sd = 1, corr = 0, seed = 4)
  start <- tdq_regions(theta)
  quiet <- function(code) withCallingHandlers(code, tdq_background_warning = function(w) stop(w),
                                              warning = function(w) invokeRestart("muffleWarning"))
  expect_s3_class(quiet(tdq_fit(sim$trials, start = start, control = list(iter.max = 1))), "tdq_fit")
  suppressWarnings(expect_warning(tdq_fit(sim$trials + 20, start = start, control = list(iter.max = 1)),
                                  "sit on a level", class = "tdq_background_warning"))
})
