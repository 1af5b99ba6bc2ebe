# The generics on a fit: intervals, likelihood and criteria, predictions,
# update, tidy and glance, and the printout built on them.

test_that("confint, summary and tidy give estimate -+ t(T - 1) standard errors", {
  est <- coef(fit_two)
  se <- sqrt(diag(vcov(fit_two)))
  for (level in c(0.95, 0.8)) {
    q <- qt(1 - (1 - level) / 2, df = 11)
    ci <- confint(fit_two, level = level)
    expect_equal(unname(ci[, 1]), unname(est - q * se), tolerance = 1e-14)
    expect_equal(unname(ci[, 2]), unname(est + q * se), tolerance = 1e-14)
    expect_identical(rownames(ci), names(est))
    s <- summary(fit_two, level = level)$coefficients
    expect_equal(unname(s[, 3:4]), unname(ci), tolerance = 1e-14)
  }
  expect_identical(colnames(confint(fit_two)), c("2.5 %", "97.5 %"))
  expect_identical(confint(fit_two, c("amp.2", "x0.1")), confint(fit_two)[c("amp.2", "x0.1"), ])
  expect_identical(confint(fit_two, 6), confint(fit_two)["amp.1", , drop = FALSE])

  td <- tidy(fit_two)
  expect_identical(names(td), c("region", "term", "estimate", "std.error", "conf.low", "conf.high", "se_type"))
  expect_identical(unique(td$se_type), "sandwich")
  expect_identical(td$region, rep(1:2, each = 6))
  expect_identical(td$term, rep(c("x0", "y0", "sx", "sy", "rho", "amp"), 2))
  expect_equal(td$estimate, unname(est))
  expect_equal(td$std.error, unname(se))
  expect_equal(cbind(td$conf.low, td$conf.high), unname(confint(fit_two)))
  expect_identical(names(tidy(fit_two, conf.int = FALSE)), names(td)[c(1:4, 7)])
  # broom's generics find the methods.
  expect_identical(generics::tidy(fit_two), td)
})

test_that("logLik is the averaged image's Gaussian likelihood; AIC, BIC and nobs follow from it", {
  ll <- logLik(fit_two)
  avg <- rowMeans(sim_two$trials, dims = 2)
  direct <- sum(dnorm(avg, fitted(fit_two), sqrt(sim_two$weights / 12), log = TRUE))
  expect_equal(as.numeric(ll), direct, tolerance = 1e-10)
  expect_identical(attr(ll, "df"), 12L)
  expect_identical(nobs(fit_two), 480L)
  expect_equal(AIC(fit_two), -2 * direct + 2 * 12, tolerance = 1e-10)
  expect_equal(BIC(fit_two), -2 * direct + log(480) * 12, tolerance = 1e-10)
  # Fits of the same data differ in -2 logLik by exactly T times their
  # sums of squares: the constant does not depend on k.
  fit1 <- suppressWarnings(tdq_fit(sim_two$trials, k = 1, weights = sim_two$weights))
  expect_equal(-2 * (as.numeric(logLik(fit1)) - as.numeric(ll)), 12 * (fit1$ssq - fit_two$ssq),
               tolerance = 1e-10)
  g <- glance(fit_two)
  expect_identical(nrow(g), 1L)
  expect_equal(c(g$logLik, g$AIC, g$BIC), c(as.numeric(ll), AIC(fit_two), BIC(fit_two)))
  expect_identical(c(g$nobs, g$ntrials, g$npar, g$df), c(480L, 12L, 12L, 11L))
})

test_that("TIC's penalty counts the parameters for white noise and grows with correlation", {
  one <- data.frame(x0 = 8.5, y0 = 8, sx = 2, sy = 2.5, rho = 0.2, amp = 80)
  penalty <- function(corr) {
    s <- tdq_synthetic(dimx = 16, dimy = 16, regions = one, trials = 60, sd = 1, corr = corr, seed = 3)
    g <- glance(tdq_fit(s$trials, k = 1, weights = s$weights))
    (g$TIC + 2 * g$logLik) / 2
  }
  # tr(T B^-1 M): 6 in expectation for white noise of the given variances;
  # a factor of T or a missing square would miss by far more than the
  # estimate's spread from 60 trials.
  expect_gt(penalty(0), 4.5)
  expect_lt(penalty(0), 7.5)
  expect_gt(penalty(1.5), 5 * 6)
})

test_that("predict gives the model with delta-method standard errors diag(G V G')", {
  expect_identical(predict(fit_two), fitted(fit_two))
  p <- predict(fit_two, se.fit = TRUE)
  expect_identical(p$fit, fitted(fit_two))
  expect_identical(p$df, 11L)
  G <- tdq_gradient(coef(fit_two), 24, 20)
  direct <- sqrt(diag(G %*% vcov(fit_two) %*% t(G)))
  expect_equal(as.vector(p$se.fit), direct, tolerance = 1e-12)
  expect_identical(dim(p$se.fit), c(24L, 20L))
  # On a grid of more than one block of rows: the points on either side of
  # the block edge and the last one.
  big <- fit_two
  big$data <- matrix(0, 130, 130)
  big$fitted <- tdq_model(coef(fit_two), 130, 130)
  big$dimx <- big$dimy <- 130L
  pb <- predict(big, se.fit = TRUE)$se.fit
  Gb <- tdq_gradient(coef(fit_two), 130, 130)
  for (i in c(1, 16384, 16385, 16900))
    expect_equal(pb[i], sqrt(drop(Gb[i, ] %*% vcov(fit_two) %*% Gb[i, ])), tolerance = 1e-12)
})

test_that("update refits with changed arguments, dropping the start when k changes", {
  same <- update(fit_two)
  expect_identical(coef(same), coef(fit_two))
  started <- tdq_fit(sim_two$trials, start = fit_two$regions, weights = sim_two$weights)
  one <- suppressWarnings(update(started, k = 1))
  expect_length(coef(one), 6)
  expect_identical(update(fit_two, k = 1, evaluate = FALSE)$k, 1)
})

test_that("the printout flags amplitudes whose interval contains 0", {
  weak <- fit_two
  # The covariance's factor scaled in amp.2's row to a standard error of
  # two thirds of the amplitude, and the standard error the fit holds with it.
  x <- weak$cov_factor["amp.2", ]
  weak$cov_factor["amp.2", ] <- x * (coef(fit_two)[["amp.2"]] / 1.5) / sqrt(sum(x^2))
  weak$se$amp[2] <- coef(fit_two)[["amp.2"]] / 1.5
  expect_output(print(weak), "amplitude interval of region 2 contains 0")
  expect_output(print(summary(weak)), "amplitude interval of region 2 contains 0")
  expect_false(any(grepl("contains 0", capture.output(print(fit_two)))))
})

test_that("two trials: the covariance has rank 1, summary says so and plot draws no centre ellipse", {
  f <- suppressWarnings(tdq_fit(sim_two$trials[, , 1:2], start = fit_two$regions, weights = sim_two$weights))
  s <- summary(f)
  expect_identical(s$df, 1L)
  expect_identical(as.integer(s$rank), 1L)
  out <- capture.output(print(s))
  expect_true(any(grepl("rank 1 \\(singular", out)))
  expect_true(any(grepl("t\\(0.975, 1 df\\)", out)))
  pdf(NULL)
  on.exit(dev.off())
  expect_warning(plot(f), class = "tdq_warning", regexp = "regions 1, 2: its 2 by 2 covariance block is singular")
})

test_that("plot takes image()'s arguments, main and xlab included", {
  pdf(NULL)
  on.exit(dev.off())
  before <- par(c("mfrow", "mar"))
  expect_silent(plot(fit_two, main = "mine", xlab = "column"))
  expect_silent(plot(fit_two, main = c("a", "b", "c"), ellipses = FALSE, level = 0.5))
  # The panels' layout is the plot's own, also when image() fails.
  expect_identical(par(c("mfrow", "mar")), before)
  expect_error(plot(fit_two, zlim = "a"))
  expect_identical(par(c("mfrow", "mar")), before)
  # the panels' own titles, a single region's in the singular
  one <- suppressWarnings(tdq_fit(sim_two$trials[, , 1], start = fit_two$regions[1, ], background = "constant"))
  expect_identical(tdqS4:::panel_titles(one), c("data (one image)", "model (1 region + constant)", "residuals"))
  expect_identical(tdqS4:::panel_titles(fit_two), c("data (average of 12 trials)", "model (2 regions)", "residuals"))
})

test_that("summary's call shows a spliced start table by what it is, not number by number", {
  f <- do.call(tdq_fit, list(trials = sim_two$trials, start = fit_two$regions))
  out <- capture.output(print(summary(f)))
  call <- paste(out[seq_len(which(out == "")[1L] - 1L)], collapse = " ")
  expect_match(call, "start = <a data frame with 2 rows and 6 columns>", fixed = TRUE)
  expect_match(call, "trials = <a 24 by 20 by 12 numeric array>", fixed = TRUE)
})

test_that("plot's colours follow the bulk of the used points, not a hot pixel", {
  pdf(NULL)
  on.exit(dev.off())
  before <- par(c("mfrow", "mar"))
  hot <- fit_two
  hot$data[3, 4] <- 1e6
  lim <- tdqS4:::robust_limits(c(0.002, 0.998), hot$data, fitted(hot))
  expect_lt(lim[2], 2 * max(fitted(hot)))
  # left-out points, y down the screen, the asinh stretch, the user's limits
  hot$mask <- matrix(TRUE, hot$dimx, hot$dimy)
  hot$mask[1:5, ] <- FALSE
  hot$grid <- tdqS4:::new_tdq_grid("tiff", "cells.tif", TRUE)
  expect_silent(plot(hot, stretch = "asinh"))
  expect_silent(plot(hot, zlim = c(0, 5)))
  expect_identical(par(c("mfrow", "mar")), before)
  expect_error(plot(fit_two, stretch = "log"), "`stretch` must be \"linear\" or \"asinh\"", class = "tdq_error")
  expect_error(plot(fit_two, zlim = c(2, 1)), "`zlim` must be", class = "tdq_error")
})

test_that("every argument of the methods is checked and named", {
  pdf(NULL)
  on.exit(dev.off())
  cases <- list(
    level = function() confint(fit_two, level = 1),
    level = function() summary(fit_two, level = "0.9"),
    parm = function() confint(fit_two, parm = "x0"),
    parm = function() confint(fit_two, parm = 13),
    se.fit = function() predict(fit_two, se.fit = NA),
    `...` = function() predict(fit_two, interval = "confidence"),
    newdata = function() predict(fit_two, newdata = sim_two$regions),
    parm = function() confint(fit_two, parm = NA_real_),
    evaluate = function() update(fit_two, evaluate = "no"),
    conf.int = function() tidy(fit_two, conf.int = 1),
    conf.level = function() tidy(fit_two, conf.level = 0),
    ellipses = function() plot(fit_two, ellipses = NA),
    level = function() plot(fit_two, level = 95),
    main = function() plot(fit_two, main = 1:2),
    col = function() plot(fit_two, col = "not a colour"),
    rescol = function() plot(fit_two, rescol = character()),
    fit = function() tdq_derived(list()),
    digits = function() print(fit_two, digits = 0),
    digits = function() print(summary(fit_two), digits = "4"),
    digits = function() print(tdq_derived(fit_two), digits = 2.5),
    level = function() tdq_derived(fit_two, level = c(0.9, 0.95)))
  for (i in seq_along(cases))
    expect_error(cases[[i]](), class = "tdq_error", regexp = sprintf("`%s`", names(cases)[i]),
                 info = names(cases)[i])
})

test_that("fixed parameters: zero-width intervals, marked in every table, left out of the count", {
  ff <- tdq_fit(sim_two$trials, k = 2, weights = sim_two$weights, fixed = c(rho = 0))
  rho <- c("rho.1", "rho.2")
  expect_identical(unname(confint(ff)[rho, ]), matrix(0, 2, 2))
  expect_identical(attr(logLik(ff), "df"), 10L)
  expect_identical(glance(ff)$npar, 10L)
  expect_identical(tidy(ff)$std.error[c(5, 11)], c(0, 0))
  expect_true(any(grepl("0 \\(fixed\\)", capture.output(print(ff)))))
  s <- capture.output(print(summary(ff)))
  expect_true(any(grepl("^rho.1 .*fixed", s)))
  expect_true(any(grepl("Covariance of the 10 free parameters", s)))
  # Fixed parameters change nothing in the model's uncertainty.
  p <- predict(ff, se.fit = TRUE)
  G <- tdq_gradient(coef(ff), 24, 20)
  expect_equal(as.vector(p$se.fit), sqrt(diag(G %*% vcov(ff) %*% t(G))), tolerance = 1e-12)
  d <- tdq_derived(ff)
  expect_true(all(is.finite(d$std.error[d$quantity == "height"])))
})

test_that("summary() shows every fixed parameter as fixed, with empty interval cells", {
  cases <- list(one_field = c(rho = 0), three = c(sx.1 = 2, rho.2 = 0, amp.2 = 90),
                whole_region = c(x0.1 = 8, y0.1 = 7, sx.1 = 2, sy.1 = 1.5, rho.1 = 0.3, amp.1 = 60))
  for (nm in names(cases)) {
    f <- suppressWarnings(tdq_fit(sim_two$trials, k = 2, weights = sim_two$weights, fixed = cases[[nm]]))
    out <- capture.output(print(summary(f)))
    rows <- lapply(names(coef(f)), function(p) {
      line <- grep(sprintf("^%s ", gsub(".", "\\.", p, fixed = TRUE)), out, value = TRUE)
      expect_length(line, 1L)
      strsplit(trimws(line), " +")[[1L]]
    })
    for (i in seq_along(rows)) {
      cells <- rows[[i]]
      if (f$fixed[[i]]) {
        expect_identical(cells[-2L], c(names(coef(f))[i], "fixed"), info = nm)
      } else {
        expect_length(cells, 5L)
        expect_false(anyNA(suppressWarnings(as.numeric(cells[-1L]))), info = paste(nm, cells[1L]))
      }
    }
  }
})
