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
  expect_identical(ff$meat, fit$meat)
  expect_identical(vcov(ff), vcov(fit))
  # The user's directory keeps the files; the default is a temporary one.
  expect_true(file.exists(file.path(d, "trialresiduals.tdq")))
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
  expect_equal(s$coefficients[, "upper"] - coef(fit), qnorm(0.95) * sqrt(diag(vcov(fit))))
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
    fits <- lapply(c(scores = "scores", memory = "memory", file = "file"), function(route)
      tdq_fit(sim$trials, start = regions[[m]], weights = sim$weights, sandwich = route))
    info <- sprintf("%s by %s, T = %d", m, m, ntrials)
    expect_identical(fits$scores$sandwich, "scores")
    expect_identical(coef(fits$scores), coef(fits$memory), info = info)
    expect_identical(fits$memory$meat, fits$file$meat, info = info)
    expect_identical(vcov(fits$memory), vcov(fits$file), info = info)
    expect_lt(rel(fits$scores$meat, fits$memory$meat), 1e-10)
    expect_lt(rel(vcov(fits$scores), vcov(fits$memory)), 1e-10)
  }
  # The old name of the default route.
  expect_identical(tdq_fit(sim$trials, start = regions[["32"]], sandwich = "auto")$sandwich, "scores")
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
