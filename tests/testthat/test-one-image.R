# A single image (T = 1): model-based standard errors, the profile
# likelihood and its criteria; and trials that carry no noise, whose
# sandwich is numerically zero.

one_regions <- data.frame(x0 = c(8, 16), y0 = c(7, 13), sx = c(2, 2.5), sy = c(1.5, 2),
                          rho = c(0.3, -0.2), amp = c(60, 90))
# Independent noise, as the model-based standard errors assume.
one_sim <- tdq_synthetic(dimx = 24, dimy = 20, regions = one_regions, trials = 1, sd = 0.5, corr = 0, seed = 3)
one_img <- one_sim$trials[, , 1]
one_w <- matrix(seq(0.5, 2, length.out = 480), 24, 20)

# The same model fitted by nls(), whose weights are inverse variances,
# started at `theta`.
nls_fit <- function(img, w, theta) {
  d <- expand.grid(x = seq_len(nrow(img)), y = seq_len(ncol(img)))
  d$z <- as.vector(img)
  k <- length(theta) %/% 6L
  blob <- function(x, y, p) {
    dx <- (x - p[1]) / p[3]
    dy <- (y - p[2]) / p[4]
    p[6] / (6.283186 * p[3] * p[4] * sqrt(1 - p[5]^2)) *
      exp(-(dx^2 - 2 * p[5] * dx * dy + dy^2) / (2 * (1 - p[5]^2)))
  }
  model <- function(x, y, th) Reduce(`+`, lapply(seq_len(k), function(r) blob(x, y, th[(6 * r - 5):(6 * r)])))
  stats::nls(z ~ model(x, y, th), data = d, weights = 1 / as.vector(w), start = list(th = unname(theta)),
             control = stats::nls.control(scaleOffset = 1))
}

test_that("a single image is fitted with nls()'s standard errors, likelihood and criteria", {
  fit <- tdq_fit(one_img, k = 2, weights = one_w)
  ref <- nls_fit(one_img, one_w, coef(fit))
  expect_equal(unname(coef(fit)), unname(coef(ref)), tolerance = 1e-6)
  expect_equal(unname(vcov(fit)), unname(vcov(ref)), tolerance = 1e-5)
  expect_equal(unname(tdqS4:::fit_se(fit)), unname(sqrt(diag(vcov(ref)))), tolerance = 1e-5)
  expect_equal(as.numeric(logLik(fit)), as.numeric(logLik(ref)), tolerance = 1e-10)
  expect_identical(attr(logLik(fit), "df"), attr(logLik(ref), "df"))
  expect_equal(c(AIC(fit), BIC(fit)), c(AIC(ref), BIC(ref)), tolerance = 1e-10)
  # Intervals on n - p degrees of freedom.
  expect_identical(fit$df, 468L)
  expect_equal(confint(fit)[, 2] - coef(fit), qt(0.975, 468) * tdqS4:::fit_se(fit), tolerance = 1e-12)
  expect_true(is.na(glance(fit)$TIC))
  expect_error(tdq_meat_matrix(fit), "single image has no middle term", class = "tdq_error")
  # The library's routes of the middle term need trials: asked for, they are refused, not ignored.
  for (route in c("memory", "file"))
    expect_error(tdq_fit(one_img, k = 2, sandwich = route), "`sandwich` must be \"scores\".*single image",
                 class = "tdq_error")
  # A list of one matrix and a 1-trial array are the same image.
  expect_identical(coef(tdq_fit(list(one_img), k = 2, weights = one_w)), coef(fit))
})

test_that("a single image's fit says which standard errors it has and what they assume", {
  fit <- tdq_fit(one_img, k = 2)
  expect_identical(fit$se_type, "model")
  expect_identical(unique(tidy(fit)$se_type), "model")
  expect_identical(glance(fit)$se_type, "model")
  expect_identical(glance(fit_two)$se_type, "sandwich")
  out <- capture.output(print(fit))
  expect_match(out[1], "one image")
  expect_match(paste(out, collapse = " "), "model-based .*independent noise with variances proportional to the weights")
  s <- capture.output(print(summary(fit)))
  expect_true(any(grepl("Standard errors: model-based, sigma2 \\* B\\^-1 with sigma2 = S / \\(n - p\\)", s)))
  expect_true(any(grepl("t\\(0.975, 468 df\\) .*n - p degrees of freedom", s)))
  expect_false(any(grepl("Standard errors: model-based", capture.output(print(summary(fit_two))))))
})

test_that("the regions' windows give a single image's covariance without the dense inverse", {
  fixed <- c(rho.2 = 0.25)
  dense <- tdq_fit(one_img, k = 2, fixed = fixed, weights = one_w)
  withr::local_options(tdqS4.search_path = "windows")
  win <- tdq_fit(one_img, k = 2, fixed = fixed, weights = one_w)
  # (two regions' bread is dense; its sparse form gives the same factor's
  # inverse diagonal)
  expect_true(is.matrix(win$bread))
  bs <- methods::as(Matrix::Matrix(win$bread, sparse = TRUE), "symmetricMatrix")
  expect_s4_class(bs, "dsCMatrix")
  expect_equal(tdqS4:::factor_inverse_diag(tdqS4:::bread_factor(bs, win$fixed)),
               tdqS4:::factor_inverse_diag(tdqS4:::bread_factor(win$bread, win$fixed)), tolerance = 1e-12)
  expect_equal(tdqS4:::fit_se(win), tdqS4:::fit_se(dense), tolerance = 1e-7)
  expect_equal(vcov(win), vcov(dense), tolerance = 1e-7)
  expect_identical(unname(tdqS4:::fit_se(win)["rho.2"]), 0)
  # The model-based covariance as formulas: sigma2 B^-1 over the free
  # parameters, sigma2 = S / (n - p).
  free <- names(coef(win)) != "rho.2"
  B <- as.matrix(tdq_bread(win))[free, free]
  expect_equal(vcov(win)[free, free], win$ssq / (480 - 11) * solve(B), tolerance = 1e-7)
  expect_equal(tdqS4:::cov_block(win, 7:8), vcov(win)[7:8, 7:8], tolerance = 1e-12, ignore_attr = TRUE)
  p <- predict(win, se.fit = TRUE)
  G <- tdq_gradient(coef(win), 24, 20)[, free]
  expect_equal(as.vector(p$se.fit), sqrt(rowSums((G %*% vcov(win)[free, free]) * G)), tolerance = 1e-6)
})

test_that("tdq_select() and tdq_fit_many() take single images", {
  sel <- suppressWarnings(tdq_select(one_img, k = 1:3))
  expect_identical(sel$criterion, "BIC")
  expect_identical(sel$k, 2L)
  expect_equal(sel$table$BIC[2], BIC(sel$fit))
  expect_output(print(sel), "One image: AIC and BIC of the profile likelihood")
  expect_error(tdq_select(one_img, k = 1:2, criterion = "heldout"), "need several trials", class = "tdq_error")
  res <- tdq_fit_many(list(image = one_img, trials = sim_two$trials), k = 2)
  expect_false(any(res$status$failed))
  expect_identical(unique(res$table$se_type), c("model", "sandwich"))
  expect_identical(tidy(res, conf.level = 0.9)$conf.low[1:12],
                   tidy(res$fits$image, conf.level = 0.9)$conf.low)
})

test_that("trials that carry no noise give no standard errors, whatever the units", {
  set.seed(2)
  near <- array(c(one_img, one_img + rnorm(480, sd = 1e-11)), c(24, 20, 2))
  cases <- expand.grid(data = c(1, 1e6), weights = c(1, 1e-3), sandwich = c("scores", "memory"),
                       stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    expect_warning(fit <- tdq_fit(near * cs$data, k = 2, weights = cs$weights, sandwich = cs$sandwich),
                   "numerically zero", class = "tdq_noise_free_warning")
    expect_true(all(is.na(tdqS4:::fit_se(fit))), info = paste(cs, collapse = " "))
    expect_true(fit$noise_free)
    expect_true(all(is.na(vcov(fit))))
  }
  withr::local_options(tdqS4.search_path = "windows")
  expect_warning(tdq_fit(near, k = 2), class = "tdq_noise_free_warning")
  # Two real exposures are not flagged, however few.
  two <- tdq_synthetic(dimx = 24, dimy = 20, regions = one_regions, trials = 2, sd = 0.5, seed = 3)
  ok <- expect_no_warning(tdq_fit(two$trials, k = 2))
  expect_true(all(is.finite(tdqS4:::fit_se(ok))))
})

test_that("a hot pixel that takes a region of one image is named as such, and a mask mends the fit", {
  hot <- one_img
  hot[21, 3] <- 5000
  und <- NULL
  f <- withCallingHandlers(tdq_fit(hot, k = 2), tdq_undetermined = function(w) und <<- conditionMessage(w),
                           warning = function(w) invokeRestart("muffleWarning"))
  # (the start puts both regions on it)
  expect_true(all(abs(f$regions$x0 - 21) < 0.5 & abs(f$regions$y0 - 3) < 0.5))
  expect_match(und, "regions 1, 2 \\(narrower than a grid point: a hot pixel or a cosmic ray\\? leave it out with `mask`\\)")
  mask <- matrix(TRUE, 24, 20)
  mask[21, 3] <- FALSE
  expect_silent(m <- tdq_fit(hot, k = 2, mask = mask))
  expect_equal(sort(m$regions$x0), c(8, 16), tolerance = 0.02)
})
