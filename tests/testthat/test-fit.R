# The fit on synthetic data with known truth.

sim <- tdq_synthetic(dimx = 24, dimy = 20, regions = reg2_fit <- data.frame(
  x0 = c(8, 16), y0 = c(7, 13), sx = c(2, 2.5), sy = c(1.5, 2), rho = c(0.3, -0.2),
  amp = c(60, 90)), trials = 12, sd = 0.5, corr = 1, seed = 5)
fit <- tdq_fit(sim$trials, k = 2, weights = sim$weights, sandwich = "memory")
# Fitted regions in the order of the true ones.
ord <- order(fit$regions$x0)

test_that("the fit recovers the true parameters within a few standard errors", {
  z <- (fit$regions[ord, ] - sim$regions) / fit$se[ord, ]
  expect_true(all(abs(as.matrix(z)) < 4), info = paste(capture.output(print(z)), collapse = "\n"))
  expect_identical(fit$optimizer$convergence, 0L)
})

test_that("the standard errors are the sandwich formula computed directly in R", {
  dimx <- 24
  dimy <- 20
  ntrials <- 12
  w <- as.vector(sim$weights)
  G <- tdq_gradient(coef(fit), dimx, dimy)
  r <- matrix(sim$trials, dimx * dimy) - as.vector(tdq_model(coef(fit), dimx, dimy))
  K <- tcrossprod(r) / (ntrials * (ntrials - 1))
  bread <- crossprod(G, G / w)
  meat <- crossprod(G / w, K %*% (G / w))
  direct <- solve(bread) %*% meat %*% solve(bread)
  expect_equal(vcov(fit), direct, tolerance = 1e-8)
  expect_equal(fit$se, tdq_regions(sqrt(diag(direct))), tolerance = 1e-8, ignore_attr = TRUE)
  # At the optimum G' W^-1 (ybar - f) = 0, so residuals about the trials'
  # own mean give the same middle term: the fit's mean residual drops out.
  rc <- r - rowMeans(r)
  meat_c <- crossprod(G / w, (tcrossprod(rc) / (ntrials * (ntrials - 1))) %*% (G / w))
  expect_equal(meat, meat_c, tolerance = 1e-6)
})

test_that("the file and memory paths give identical results", {
  d <- local_dir()
  ff <- tdq_fit(sim$trials, k = 2, weights = sim$weights, sandwich = "file", dir = d)
  expect_identical(ff$sandwich, "file")
  expect_identical(coef(ff), coef(fit))
  expect_identical(tdq_meat_matrix(ff), tdq_meat_matrix(fit))
  expect_identical(vcov(ff), vcov(fit))
  # The user's directory keeps the files, in the data's units (rescaled
  # by the weights in place); the default is a temporary one.
  r <- matrix(sim$trials, 480) - as.vector(ff$fitted)
  w <- as.vector(sim$weights)
  expect_equal(tdq_residuals_read(480, d), tcrossprod(r) / (12 * 11) / outer(w, w), tolerance = 1e-12)
})

test_that("the standard errors do not depend on the scale of the weights", {
  f10 <- tdq_fit(sim$trials, start = fit$regions, weights = 10 * sim$weights)
  expect_equal(coef(f10), coef(fit), tolerance = 1e-6)
  expect_equal(vcov(f10), vcov(fit), tolerance = 1e-5)
})

test_that("a list of matrices is the same as an array, and given starts are used", {
  trials <- lapply(seq_len(dim(sim$trials)[3]), function(t) sim$trials[, , t])
  fl <- tdq_fit(trials, start = sim$regions, weights = sim$weights)
  fa <- tdq_fit(sim$trials, start = sim$regions, weights = sim$weights)
  expect_identical(vcov(fl), vcov(fa))
  expect_equal(fl$start, sim$regions, ignore_attr = TRUE)
  # From the true values or from the peaks found: the same optimum.
  expect_equal(fl$regions, fit$regions[ord, ], tolerance = 1e-5, ignore_attr = TRUE)
})

test_that("the methods print, summarise and plot the fit", {
  expect_identical(names(coef(fit)), colnames(vcov(fit)))
  expect_identical(dim(vcov(fit)), c(12L, 12L))
  out <- capture.output(print(fit))
  expect_match(out[1], "2 regions on a 24 by 20 grid, average of 12 trials")
  expect_true(any(grepl("^region 2 ", out)))
  s <- summary(fit, level = 0.9)
  expect_identical(colnames(s$coefficients), c("Estimate", "Std. Error", "lower", "upper"))
  expect_equal(s$coefficients[, "upper"] - coef(fit), qt(0.95, fit$df) * sqrt(diag(vcov(fit))))
  expect_match(paste(capture.output(print(s)), collapse = "\n"), "upper 90%")
  expect_equal(fitted(fit) + residuals(fit), fit$data)
  png_file <- tempfile(fileext = ".png")
  type <- if (capabilities("X11")) "Xlib" else "cairo"
  grDevices::png(png_file, width = 900, height = 300, type = type)
  plot(fit)
  grDevices::dev.off()
  expect_gt(file.size(png_file), 1000)
  unlink(png_file)
})

test_that("over repeated simulations the sandwich standard errors match the spread of the estimates", {
  # Correlated noise: the weights (the pointwise variances) ignore the
  # correlation, so only the sandwich gets the standard errors right.
  truth <- data.frame(x0 = 6.5, y0 = 7, sx = 1.8, sy = 1.4, rho = 0.25, amp = 40)
  reps <- 300
  est <- se <- matrix(NA_real_, reps, 6)
  for (i in seq_len(reps)) {
    s <- tdq_synthetic(12, 12, truth, trials = 8, sd = 0.5, corr = 1, seed = 1000 + i)
    f <- tdq_fit(s$trials, start = truth, weights = s$weights)
    est[i, ] <- coef(f)
    se[i, ] <- sqrt(diag(vcov(f)))
  }
  # The spread of 300 estimates is known to about 4% (one standard error),
  # the root mean square of their standard errors to about 2%.  Standard
  # errors that ignored the correlation would come out at about 0.4 of the
  # spread here.
  ratio <- sqrt(colMeans(se^2)) / apply(est, 2, sd)
  expect_true(all(ratio > 0.82 & ratio < 1.22), info = paste(round(ratio, 3), collapse = " "))
})

test_that("the scores route and both library routes give the same middle term and covariance", {
  regions <- list(
    `16` = data.frame(x0 = c(5, 11), y0 = c(6, 10.5), sx = c(1.5, 2), sy = c(2, 1.3),
                      rho = c(0.2, -0.3), amp = c(40, 60)),
    `32` = data.frame(x0 = c(9, 22, 14), y0 = c(10, 19, 26), sx = c(2.5, 3, 1.8),
                      sy = c(2, 2.4, 2.2), rho = c(0.3, -0.2, 0), amp = c(120, 200, 70)))
  rel <- function(a, b) norm(a - b, "F") / norm(b, "F")
  for (m in names(regions)) for (ntrials in c(5, 20)) {
    sim <- tdq_synthetic(as.integer(m), as.integer(m), regions[[m]], trials = ntrials,
                         sd = 0.5, corr = 1, seed = ntrials)
    # Weights that differ from point to point on the larger grid.
    w <- if (m == "32") sim$weights * (1 + 0.5 * sin(row(sim$weights) / 3)) else sim$weights
    fits <- lapply(c(scores = "scores", memory = "memory", file = "file"), function(route)
      tdq_fit(sim$trials, start = regions[[m]], weights = w, sandwich = route))
    info <- sprintf("%s by %s, T = %d", m, m, ntrials)
    G <- tdq_gradient(coef(fits$scores), as.integer(m), as.integer(m))
    expect_equal(tdq_bread(fits$scores), crossprod(G, G / as.vector(w)), tolerance = 1e-12, ignore_attr = TRUE)
    expect_identical(fits$scores$sandwich, "scores")
    expect_identical(coef(fits$scores), coef(fits$memory), info = info)
    expect_identical(tdq_meat_matrix(fits$memory), tdq_meat_matrix(fits$file), info = info)
    expect_identical(vcov(fits$memory), vcov(fits$file), info = info)
    expect_lt(rel(tdq_meat_matrix(fits$scores), tdq_meat_matrix(fits$memory)), 1e-10)
    expect_lt(rel(vcov(fits$scores), vcov(fits$memory)), 1e-10)
  }
  # The old name of the default route still works, and says what replaces it.
  expect_warning(auto <- tdq_fit(sim$trials, start = regions[["32"]], sandwich = "auto"),
                 'use sandwich = "scores"', class = "tdq_deprecated")
  expect_identical(auto$sandwich, "scores")
})

test_that("the scores route never forms an n by n matrix", {
  # 400 by 400 points: an n by n matrix of doubles would take 190 GiB.
  truth <- data.frame(x0 = c(150, 260), y0 = c(200, 230), sx = c(12, 20), sy = c(15, 10),
                      rho = c(0.2, 0), amp = c(2e4, 3e4))
  withr::local_seed(7)
  mu <- tdq_model(truth, 400, 400)
  trials <- array(mu, c(400, 400, 3)) + rnorm(400 * 400 * 3)
  gc(reset = TRUE)
  fit <- tdq_fit(trials, start = truth)
  peak_mb <- sum(gc()[, 6])
  expect_identical(fit$sandwich, "scores")
  expect_true(all(is.finite(vcov(fit))) && all(diag(vcov(fit)) > 0))
  expect_lt(peak_mb, 1500)
})

test_that("fixed parameters leave the search and the covariance", {
  truth <- transform(reg2_fit, rho = 0)
  s <- tdq_synthetic(24, 20, truth, trials = 12, sd = 0.5, corr = 1, seed = 8)
  ff <- tdq_fit(s$trials, k = 2, weights = s$weights, fixed = c(rho = 0))
  rho <- c("rho.1", "rho.2")
  expect_identical(names(which(ff$fixed)), rho)
  expect_identical(unname(coef(ff)[rho]), c(0, 0))
  expect_true(all(vcov(ff)[rho, ] == 0) && all(vcov(ff)[, rho] == 0))
  expect_identical(ff$se$rho, c(0, 0))
  free <- !ff$fixed
  expect_true(all(diag(vcov(ff))[free] > 0))
  ord <- order(ff$regions$x0)
  z <- as.matrix((ff$regions[ord, ] - truth) / ff$se[ord, ])[, -5]
  expect_true(all(abs(z) < 4), info = paste(round(z, 2), collapse = " "))
  # One parameter by its own name; the value given for it alone wins over
  # its field's.
  f1 <- tdq_fit(s$trials, k = 2, weights = s$weights, fixed = list(rho = 0, rho.2 = 0.1))
  expect_identical(unname(coef(f1)[rho]), c(0, 0.1))
  f2 <- tdq_fit(s$trials, start = ff$regions, weights = s$weights, fixed = c(amp.1 = 70))
  expect_identical(names(which(f2$fixed)), "amp.1")
  expect_identical(f2$lower[["amp.1"]], 70)
})

test_that("bounds are checked against the start, and a bound that binds holds the estimate", {
  start <- sim$regions
  expect_error(tdq_fit(sim$trials, start = start, lower = c(sx.1 = 2.5)),
               "`lower` must be at or below the start .*sx.1: start 2, lower 2.5", class = "tdq_error")
  expect_error(tdq_fit(sim$trials, start = start, upper = c(amp = 80)),
               "`upper` must be at or above the start .*amp.2: start 90, upper 80", class = "tdq_error")
  start$sx[1] <- 1.4
  expect_warning(fb <- tdq_fit(sim$trials, start = start, weights = sim$weights, upper = c(sx.1 = 1.5)),
                 "sx.1 at a bound of the search; its standard error is not reliable", class = "tdq_warning")
  expect_identical(coef(fb)[["sx.1"]], 1.5)
  expect_identical(names(which(fb$at_bound)), "sx.1")
  expect_identical(fb$upper[["sx.1"]], 1.5)
  # amp_sign: amplitudes bounded at 0 when every start amplitude is positive.
  expect_identical(fit$lower[paste0("amp.", 1:2)], c(amp.1 = 0, amp.2 = 0))
  fa <- tdq_fit(sim$trials, start = sim$regions, weights = sim$weights, amp_sign = "any")
  expect_identical(unname(fa$lower[paste0("amp.", 1:2)]), c(-Inf, -Inf))
  neg <- transform(sim$regions, amp = c(-5, 90))
  expect_warning(fn <- tdq_fit(sim$trials, start = neg, control = list(iter.max = 1)),
                 "the optimiser did not converge \\(iteration limit reached\\)", class = "tdq_warning")
  expect_identical(fn$amp_sign, "any")
})

test_that("the fit's arguments are checked, and flat or unusable data are refused by name", {
  d <- local_dir()
  # Trials that vary but average to one value everywhere.
  a <- matrix((1:48) %% 5, 8, 6)
  b <- matrix((1:48) %% 7, 8, 6)
  flat <- array(c(a, -a, b, -b), c(8, 6, 4))
  cases <- list(
    list(quote(tdq_fit(sim$trials, k = 2, fixed = c(rho.3 = 0))), "`fixed` .*\\(unknown: rho.3\\)"),
    list(quote(tdq_fit(sim$trials, k = 2, fixed = 0)), "`fixed` must be a named numeric vector"),
    list(quote(tdq_fit(sim$trials, k = 2, fixed = c(rho = NA_real_))), "`fixed` .*finite values"),
    list(quote(tdq_fit(sim$trials, k = 2, fixed = c(sx.1 = 0))), "`fixed` must be values the model allows.*sx.1"),
    list(quote(tdq_fit(sim$trials, k = 2, fixed = c(rho = 0, rho = 1))), "`fixed` .*repeated: rho"),
    list(quote(tdq_fit(sim$trials, k = 2, lower = c(sx = 3), upper = c(sx = 2))), "`lower` must be below `upper`"),
    list(quote(tdq_fit(sim$trials, k = 2, lower = c(rho = -1))), "`lower` must be bounds the model allows"),
    list(quote(tdq_fit(sim$trials, k = 2, amp_sign = "plus")), "`amp_sign` must be one of"),
    list(quote(tdq_fit(sim$trials, start = transform(sim$regions, amp = c(-1, 2)), amp_sign = "positive")),
         "`amp_sign` must be \"any\" when a start amplitude is negative \\(amp.1\\)"),
    list(quote(tdq_fit(sim$trials, k = 2, control = list(maxit = 3))), "`control` .*unknown: maxit"),
    list(quote(tdq_fit(sim$trials, k = 2, control = list(rel.tol = -1))), "`control\\$rel.tol` must be"),
    list(quote(tdq_fit(flat, k = 1)), "`trials` must be images with regions to fit; their average is flat \\(0 at every point\\)"),
    list(quote(tdq_fit(flat + 3, start = reg1)), "average is flat \\(3 at every point\\)"),
    list(quote(tdq_start(matrix(0, 4, 4), k = 1)), "`data` must be an image with peaks to start from; it is flat"),
    list(quote(tdq_start(sim$trials[, , 1], k = 1, method = "blobs")), "`method` must be \"fit\" or \"peaks\""),
    list(quote(tdq_fit(sim$trials, start = transform(reg2_fit, sx = c(1e160, 2.5)), upper = c(sx = Inf))),
         "`start` must be regions whose spreads, correlation and amplitude stay within double range"),
    # the memory route: refused before any work where the library cannot
    # index n^2, and the file route only suggested where disks have room
    list(quote(tdq_fit(array(1, c(250, 200, 2)), k = 1, sandwich = "memory")),
         "use sandwich = \"scores\" .*; sandwich = \"file\" would need 37 GiB of disk"),
    list(quote(tdq_fit(array(1, c(1000, 1000, 2)), k = 1, sandwich = "memory")),
         "needs no n by n matrix$")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], class = "tdq_error", info = deparse(case[[1]]))
  }
})

test_that("standard errors keep their relative size whatever the scale of the data", {
  rel_se <- function(f) as.matrix(f$se / abs(f$regions))
  base <- rel_se(fit)
  for (scale in c(1e6, 1e-12, 1e-200, 1e200)) {
    fs <- tdq_fit(sim$trials * scale, k = 2, weights = sim$weights)
    expect_identical(fs$rank, fit$rank)
    expect_equal(rel_se(fs)[order(fs$regions$x0), ], base[ord, ], tolerance = 1e-6,
                 ignore_attr = TRUE, info = format(scale))
  }
})

test_that("the rank of the covariance is at most T - 1, and df is T - 1", {
  expect_identical(fit$df, 11L)
  expect_identical(fit$rank, 11L)   # 12 parameters, 12 trials
  s5 <- tdq_synthetic(24, 20, reg2_fit, trials = 5, sd = 0.5, corr = 1, seed = 2)
  f5 <- tdq_fit(s5$trials, start = reg2_fit, weights = s5$weights)
  expect_identical(c(f5$rank, f5$df), c(4L, 4L))
  # Fixing four parameters leaves 8 free, fewer than T - 1 = 11.
  f8 <- tdq_fit(sim$trials, start = fit$regions, weights = sim$weights, fixed = c(rho = 0, sx = 2))
  expect_identical(f8$rank, 8L)
})

test_that("crowded images converge from the package's own starting values", {
  # tdq_crowded leaves the caller's random stream as it was.
  withr::local_seed(3)
  before <- .Random.seed
  cr <- tdq_crowded(128, k = 10, spread = c(4, 10), trials = 10, seed = 2)
  expect_identical(.Random.seed, before)
  expect_identical(tdq_crowded(128, k = 10, spread = c(4, 10), trials = 2, seed = 2)$regions, cr$regions)
  fc <- tdq_fit(cr$trials, k = 10, weights = cr$weights)
  expect_identical(fc$optimizer$convergence, 0L)
  # The regions come from fitting them in one at a time, not from the
  # peaks that stand in when a fit on the way fails: a fault there would
  # only show as a slower search.
  avg <- rowMeans(cr$trials, dims = 2L)
  st <- tdq_start(avg, 10, weights = cr$weights)
  peaks <- tdq_start(avg, 10, weights = cr$weights, method = "peaks")
  expect_false(isTRUE(all.equal(st, peaks)))
  expect_lt(tdq_ssq(st, avg, cr$weights), tdq_ssq(peaks, avg, cr$weights))
  tr <- cr$regions
  near <- vapply(seq_len(10), function(i) which.min((fc$regions$x0 - tr$x0[i])^2 + (fc$regions$y0 - tr$y0[i])^2), 1L)
  expect_setequal(near, 1:10)
  z <- as.matrix((fc$regions[near, ] - tr) / fc$se[near, ])
  expect_true(all(abs(z) < 5), info = paste(round(z, 1), collapse = " "))
})

test_that("a value fixed beyond double range is blamed on `fixed`, not on the start", {
  cases <- list(list(c(sx = 1e-170), "`fixed` must be regions whose spreads.*region 1 has sx = 1e-170"),
                list(c(sy = 1e170), "`fixed` must be regions whose spreads.*sy = 1e\\+170"),
                list(c(amp.2 = 1e308), "`fixed` must be values at which .*amp.2 = 1e\\+308 the sum of squares"))
  for (cs in cases)
    expect_error(tdq_fit(sim_two$trials, k = 2, fixed = cs[[1L]]), cs[[2L]], class = "tdq_error")
  # A start of the user's own beyond range is still the start's fault.
  bad <- fit_two$regions
  bad$amp[2L] <- 1e308
  expect_error(tdq_fit(sim_two$trials, start = bad), "check `start`", class = "tdq_error")
})

test_that("the automatic starts are moved into the user's bounds, in tdq_fit() and tdq_select()", {
  one <- tdq_synthetic(dimx = 30, dimy = 30, regions = data.frame(x0 = 15, y0 = 15, sx = 5, sy = 4, rho = 0, amp = 5000),
                       trials = 4, sd = 1, seed = 1)
  f <- suppressWarnings(tdq_fit(one$trials, k = 1, upper = c(sx = 4.5, sy = 3.5)))
  expect_true(all(f$start$sx <= 4.5 & f$start$sy <= 3.5 & f$regions$sx <= 4.5 & f$regions$sy <= 3.5))
  # A start the user gave outside them is still refused.
  expect_error(tdq_fit(one$trials, start = f$start, upper = c(sx = 4)), "`upper` must be at or above the start",
               class = "tdq_error")
  three <- tdq_synthetic(dimx = 40, dimy = 32, regions = data.frame(
    x0 = c(10, 28, 20), y0 = c(9, 12, 24), sx = c(3, 3.5, 4), sy = c(3.2, 3, 3.6), rho = c(0.1, -0.2, 0),
    amp = c(3000, 4000, 3500)), trials = 6, sd = 1, corr = 1, seed = 3)
  s <- suppressWarnings(tdq_select(three$trials, k = 3:4, lower = c(sx = 2.8)))
  expect_identical(s$table$k[!is.na(s$table$npar)], 3:4)
  expect_true(all(s$fits[["4"]]$start$sx >= 2.8))
})
