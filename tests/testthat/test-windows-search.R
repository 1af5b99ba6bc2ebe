# The search and the standard errors on the regions' windows against the
# dense ones, and the fit's covariance held as its factor.

# One fit with the search forced along `path`.
fit_along <- function(path, ...) {
  withr::local_options(tdqS4.search_path = path)
  tdq_fit(...)
}

rel_diff <- function(a, b) max(abs(a - b) / pmax(abs(b), 1e-300))

# Regions near each other (centres two or three spreads apart) and near
# the edges of the grid, one to six of them.
agreement_cases <- list(
  edge1 = data.frame(x0 = 2.5, y0 = 20, sx = 1.6, sy = 2, rho = 0.3, amp = 60),
  pair2 = data.frame(x0 = c(9, 13), y0 = c(10, 12), sx = c(1.8, 2.2), sy = c(2, 1.6),
                     rho = c(0.2, -0.3), amp = c(70, 90)),
  corner3 = data.frame(x0 = c(2, 21, 12), y0 = c(3, 20.5, 11), sx = c(1.5, 1.7, 2),
                       sy = c(1.7, 1.5, 1.9), rho = c(0, 0.25, -0.2), amp = c(50, 60, 80)),
  crowd6 = data.frame(x0 = c(3, 10, 14, 19, 6, 20), y0 = c(4, 9, 11, 20, 19, 3),
                      sx = c(1.5, 2, 1.8, 2.2, 1.6, 2), sy = c(1.8, 1.5, 2.2, 1.7, 2, 1.5),
                      rho = c(0.2, -0.3, 0.1, 0, 0.3, -0.2), amp = c(60, 80, 70, 90, 50, 65)))

test_that("the windowed search reaches the dense search's estimates and standard errors", {
  for (nm in names(agreement_cases)) for (ntrials in c(5, 20)) {
    reg <- agreement_cases[[nm]]
    info <- sprintf("%s, T = %d", nm, ntrials)
    s <- tdq_synthetic(24, 22, reg, trials = ntrials, sd = 0.5, corr = 1, seed = ntrials + nrow(reg))
    # A start off the truth, so that both searches have a way to go.
    start <- transform(reg, x0 = x0 + 0.4, y0 = y0 - 0.3, sx = sx * 1.1, amp = amp * 0.9)
    a <- fit_along("dense", s$trials, start = start, weights = s$weights)
    b <- fit_along("windows", s$trials, start = start, weights = s$weights)
    expect_identical(c(a$path, b$path), c("dense", "windows"), info = info)
    expect_identical(b$optimizer$convergence, 0L, info = info)
    expect_lt(rel_diff(coef(b), coef(a)), 1e-5)
    expect_lt(rel_diff(unlist(b$se), unlist(a$se)), 1e-5)
    # the covariances on the scale of the standard errors: the searches stop
    # at points within their tolerance of one optimum, not at one point, and
    # a covariance near 0 differs by more than 1e-5 of itself
    sd_a <- sqrt(diag(vcov(a)))
    expect_lt(max(abs(vcov(b) - vcov(a)) / outer(sd_a, sd_a)), 1e-5)
    expect_identical(b$rank, a$rank, info = info)
    # The reported fit is the library's on the full grid, whichever path ran.
    expect_identical(b$ssq, tdq_ssq(coef(b), b$data, b$weights), info = info)
    expect_identical(fitted(b), tdq_model(coef(b), 24, 22), info = info)
  }
})

test_that("the few regions still moving, searched on their own, end where the whole search ends", {
  # Thirty regions, a few of them weak or sharing a bump with a neighbour,
  # which converge long after the rest.
  s <- tdq_crowded(280, 280, k = 30, trials = 20, spread = c(1.5, 4), height = c(3, 10), rho = 0.4,
                   seed = 1)
  avg <- rowMeans(s$trials, dims = 2L)
  # three of the start's regions set off from where it put them, so that
  # some are still moving when the rest have converged, whatever the last
  # bits of the start
  start <- tdq_start(avg, 30, weights = s$weights)
  off <- order(start$amp)[1:3]
  start$x0[off] <- start$x0[off] + 0.8
  fit <- tdq_fit(s$trials, start = start, weights = s$weights)
  theta0 <- as.vector(t(as.matrix(fit$start)))
  w <- rep(as.vector(s$weights), length.out = length(avg))
  ctrl <- list(iter.max = 200, eval.max = 2000, rel.tol = 1e-12)
  model <- tdqS4:::search_model(avg, w, 280, 280, tdqS4:::search_path(theta0, 280, 280))
  search <- function() tdqS4:::gauss_newton_steps(model, theta0, which(!fit$fixed), fit$lower, fit$upper, ctrl)
  a <- search()
  expect_identical(a$path, "windows")
  expect_gt(a$settled, 0L)
  expect_identical(a$convergence, 0L)
  b <- withr::with_options(list(tdqS4.settle = FALSE), search())
  expect_identical(b$settled, 0L)
  # the same optimum, to a small part of each standard error (a weak
  # region's spreads and correlation are loose, and 1e-5 of a correlation
  # near 0 is no measure)
  se <- as.vector(t(as.matrix(fit$se)))
  expect_lt(max(abs(a$par - b$par) / se), 1e-3)
  expect_identical(unname(coef(fit)), a$par)
  # Two of the regions share one bump: plain Gauss-Newton steps crawl
  # along the direction the data hardly determine, each a constant part of
  # the way; the secant correction goes there in a few, to the same S and
  # the same optimum: both stop where the decrement passes, the blend's
  # parameters a little either side of it along their loose direction
  # (where H overstates the curvature, what S can still fall by is a few
  # times the decrement that the test bounds).
  plain <- withr::with_options(list(tdqS4.secant = FALSE), search())
  expect_identical(plain$convergence, 0L)
  expect_lt(a$iterations, plain$iterations / 2)
  expect_lt(abs(a$objective - plain$objective), 10 * ctrl$rel.tol * plain$objective)
  expect_lt(max(abs(a$par - plain$par) / se), 5e-3)
})

test_that("what each region alone could still bring is g_r' H_rr^-1 g_r of its own block", {
  # Five regions at scales many powers of ten apart, a spread of region 1
  # fixed, region 3's block singular, region 4's not finite, region 5 with
  # nothing left to bring; the whole H dense and in blocks of two groups.
  k <- 5L
  withr::with_seed(7, {
    X <- matrix(rnorm(200 * 6 * k), 200) * rep(10^runif(6 * k, -3, 3), each = 200)
    g <- rnorm(6 * k)
  })
  H <- crossprod(X)
  H[13:18, 13:18] <- tcrossprod(H[13:18, 13])
  H[19, 20] <- H[20, 19] <- NaN
  g[25:30] <- 0
  free <- setdiff(seq_len(6 * k), 3L)
  own <- vapply(seq_len(k), function(r) {
    p <- which(tdqS4:::region_of(free) == r)
    x <- tryCatch(solve(H[free[p], free[p]], g[free[p]]), error = function(e) NULL)
    if (is.null(x) || !all(is.finite(x))) Inf else sum(g[free[p]] * x)
  }, 0)
  expect_identical(is.finite(own), c(TRUE, TRUE, FALSE, FALSE, TRUE))
  # two groups out of order, the second held sparse
  groups <- list(c(12:17, 1:5, 18:29), 6:11)
  parts <- lapply(groups, function(p) H[free[p], free[p]])
  parts[[2]] <- Matrix::forceSymmetric(Matrix::Matrix(parts[[2]], sparse = TRUE))
  Hb <- tdqS4:::new_blocks(length(free), groups, parts)
  gain <- tdqS4:::region_gains(H[free, free], g[free], free, k)
  expect_identical(is.finite(gain), is.finite(own))
  expect_equal(gain[1:2], own[1:2], tolerance = 1e-12)
  expect_identical(gain[5], 0)
  expect_identical(tdqS4:::region_gains(Hb, g[free], free, k), gain)
})

test_that("after a rejected step the damping shortens the failed direction to the parabola's minimum", {
  # one parameter: H = h, scaling d, a step from a damping far below h, and
  # S along it a parabola whose minimum is at a of the step
  h <- 3e-4
  d <- 2
  g <- 1e-3
  step <- g / (h + 1e-12 * d)
  sg <- step * g
  for (a in c(0.02, 0.2, 0.45)) {
    curv <- sg / a
    lambda <- tdqS4:::rejected_lambda(2e-12, step, h * step^2, d, sg, curv)
    expect_equal((g / (h + lambda * d)) / step, a, tolerance = 1e-6, info = a)
  }
  # the doubled damping where the parabola says nothing, or asks for less
  cases <- list(list(curv = NaN), list(curv = -1), list(curv = Inf), list(curv = 0))
  for (cs in cases)
    expect_identical(tdqS4:::rejected_lambda(2e-12, step, h * step^2, d, sg, cs$curv), 2e-12, info = cs$curv)
  expect_identical(tdqS4:::rejected_lambda(1, step, h * step^2, d, sg, 2 * sg), 1)
  # a parabola of little curvature is not followed past a hundredth
  expect_equal(tdqS4:::rejected_lambda(0, step, h * step^2, d, sg, sg / 1e-6), h / d * 99)
})

test_that("the corrected step solves (H + lambda D + A) x = g, and is the plain one where H + A is not positive definite", {
  # dense, sparse and in blocks
  set.seed(11)
  n <- 12L
  seen <- c(definite = 0L, not = 0L)
  groups <- list(1:6, 7:12)
  for (scale in rep(c(0.05, 0.5, 5, 50), each = 6L)) {
    # two groups of regions whose windows do not meet: H block diagonal,
    # the correction across both
    H <- matrix(0, n, n)
    for (idx in groups) H[idx, idx] <- crossprod(matrix(stats::rnorm(108L), 18L)) / 6
    d <- diag(H) * stats::runif(n, 1, 2)
    lambda <- 10^stats::runif(1L, -6, -1)
    s <- stats::rnorm(n)
    g <- stats::rnorm(n)
    # the change of the slope as a Hessian of S other than H would give it
    y <- drop(H %*% s) + scale * stats::rnorm(n)
    corr <- tdqS4:::secant_correction(list(s = s, g = g + y, gain = 2, corrected = FALSE), g, H, d)
    if (sum(s * y) <= 0) {
      expect_null(corr)
      next
    }
    A <- corr$U %*% corr$C %*% t(corr$U)
    expect_equal(A, t(A), tolerance = 1e-12)
    expect_equal(drop((H + A) %*% s), y, tolerance = 1e-10)
    K <- H + lambda * diag(d)
    definite <- min(eigen(K + A, symmetric = TRUE, only.values = TRUE)$values) > 0
    want <- if (definite) solve(K + A, g) else solve(K, g)
    seen[if (definite) "definite" else "not"] <- seen[if (definite) "definite" else "not"] + 1L
    Hs <- Matrix::forceSymmetric(Matrix::Matrix(H, sparse = TRUE))
    Hb <- tdqS4:::new_blocks(n, groups, lapply(groups, function(idx) H[idx, idx]))
    for (form in list(H, Hs, Hb))
      expect_equal(tdqS4:::corrected_solve(form, g, d, lambda, corr, rep(TRUE, n)), want, tolerance = 1e-8)
  }
  expect_true(all(seen > 0L))
  # no correction where the last step's gain showed nothing missed, nor
  # with the option that turns it off
  expect_null(tdqS4:::secant_correction(list(s = s, g = g + y, gain = 1, corrected = FALSE), g, H, d))
  withr::with_options(list(tdqS4.secant = FALSE),
    expect_null(tdqS4:::secant_correction(list(s = s, g = g + y, gain = 2, corrected = FALSE), g, H, d)))
})

test_that("fixed parameters and bounds are kept by the windowed search as by the dense one", {
  reg <- agreement_cases$crowd6
  s <- tdq_synthetic(24, 22, reg, trials = 8, sd = 0.5, corr = 1, seed = 3)
  # amp.4 starts below its upper bound and the truth beyond it.
  args <- list(s$trials, start = transform(reg, amp = replace(amp, 4, 70)), weights = s$weights,
               fixed = c(rho = 0, sx.2 = 2), upper = c(amp.4 = 80))
  a <- suppressWarnings(do.call(fit_along, c("dense", args)))
  b <- suppressWarnings(do.call(fit_along, c("windows", args)))
  expect_lt(rel_diff(coef(b), coef(a)), 1e-5)
  expect_identical(coef(b)[["amp.4"]], 80)
  expect_identical(b$at_bound, a$at_bound)
  expect_true(all(vcov(b)[b$fixed, ] == 0))
  expect_lt(rel_diff(unlist(b$se)[!b$fixed], unlist(a$se)[!a$fixed]), 1e-5)
})

test_that("the path is chosen by the windows' fill and the number of regions", {
  path <- function(reg, m) tdqS4:::search_path(tdq_theta(reg), m, m)
  expect_identical(path(tdq_demo_regions(), 64), "dense")
  grid8 <- data.frame(x0 = rep(c(20, 60, 100, 140), 2), y0 = rep(c(40, 120), each = 4),
                      sx = 1.5, sy = 2, rho = 0, amp = 50)
  expect_identical(path(grid8, 160), "windows")
  expect_identical(path(grid8[1:7, ], 160), "dense")
  expect_identical(path(transform(grid8, sx = 12, sy = 12), 160), "dense")
  withr::local_options(tdqS4.search_path = "sideways", tdqS4.settle = "no")
  expect_error(path(grid8, 160), "tdqS4.search_path", class = "tdq_error")
  # the other test-only option is checked as strictly
  expect_error(tdqS4:::test_hook("settle"), "options(tdqS4.settle)", fixed = TRUE, class = "tdq_error")
  withr::local_options(tdqS4.coarse_q = -1)
  expect_error(tdqS4:::test_hook("coarse_q"), "options(tdqS4.coarse_q)", fixed = TRUE, class = "tdq_error")
})

# Eight small regions on 120 by 60: the windows' path by the rule.
many <- data.frame(x0 = c(8, 30, 55, 80, 110, 20, 65, 100), y0 = c(9, 14, 8, 11, 10, 45, 40, 50),
                   sx = c(1.6, 2, 1.8, 2.2, 1.5, 1.9, 2.1, 1.7), sy = c(1.8, 1.6, 2, 1.7, 2.1, 1.5, 1.9, 2),
                   rho = c(0.2, -0.2, 0, 0.3, -0.1, 0.1, -0.3, 0.25), amp = seq(50, 85, by = 5))
sim_many <- tdq_synthetic(120, 60, many, trials = 10, sd = 0.5, corr = 1, seed = 11)
fit_many <- tdq_fit(sim_many$trials, start = many, weights = sim_many$weights)

test_that("the last stage on the full windows tests, and finishes, what the coarse stage began", {
  # The eight regions of `many`, searched from a start off the truth.
  theta0 <- tdq_theta(transform(many, x0 = x0 + 0.4, y0 = y0 - 0.3, sx = sx * 1.1, amp = amp * 0.9))
  w <- rep(as.vector(sim_many$weights), length.out = 120 * 60)
  ybar <- as.vector(rowMeans(sim_many$trials, dims = 2L))
  model <- tdqS4:::search_model(ybar, w, 120, 60, "windows")
  ctrl <- list(iter.max = 200, eval.max = 2000, rel.tol = 1e-12)
  search <- function(q) withr::with_options(list(tdqS4.coarse_q = q), tdqS4:::gauss_newton_steps(
    model, theta0, seq_along(theta0), rep(-Inf, 48), rep(Inf, 48), ctrl))
  one <- search(80)
  expect_identical(one$stages, integer(0))
  # Windows of two spreads hold the regions' cores only: the coarse
  # optimum is far from the full one, and the last stage steps on to it.
  for (q in c(30, 2)) {
    two <- search(q)
    expect_identical(two$convergence, 0L, info = q)
    expect_length(two$stages, 1L)
    if (q == 30) expect_identical(two$iterations, two$stages + 1L) else
      expect_gt(two$iterations, two$stages + 2L)
    # Both passed the full windows' test, so each is within the tolerance
    # of the optimum, and they are within twice that of each other.
    G <- tdq_gradient(one$par, 120, 60)
    d <- two$par - one$par
    expect_lt(sum(d * crossprod(G, G %*% d / w)), 4 * ctrl$rel.tol * one$objective, label = q)
    # the bread for the standard errors is the full windows', not the
    # coarse ones'
    expect_true(tdqS4:::windows_within(two$par, two$lin$layout, 120, 60), label = q)
  }
})

test_that("a scores fit holds the covariance's factor, not np by np matrices", {
  expect_identical(fit_many$path, "windows")
  np <- length(coef(fit_many))
  big <- vapply(fit_many, function(x) is.numeric(x) && length(x) >= np^2, logical(1))
  # (the bread of a few regions is a dense matrix, window_pairs())
  expect_setequal(names(which(big)), c("data", "fitted", "residuals", "weights", "bread"))
  expect_true(is.matrix(fit_many$bread))
  expect_identical(dim(fit_many$cov_factor), c(np, 10L))
  # vcov(), tdq_bread() and tdq_meat_matrix() form the dense matrices on request, and they
  # are the sandwich formula's parts: V = B^-1 M B^-1.
  V <- vcov(fit_many)
  B <- tdq_bread(fit_many)
  M <- tdq_meat_matrix(fit_many)
  expect_identical(dimnames(V), list(names(coef(fit_many)), names(coef(fit_many))))
  expect_identical(dimnames(B), dimnames(V))
  expect_equal(V, solve(B) %*% M %*% solve(B), tolerance = 1e-8, ignore_attr = TRUE)
  G <- tdq_gradient(coef(fit_many), 120, 60)
  expect_equal(B, crossprod(G, G / as.vector(sim_many$weights)), tolerance = 1e-12, ignore_attr = TRUE)
  # The library's memory route gives the same covariance from its own
  # middle term.
  mem <- tdq_fit(sim_many$trials, start = many, weights = sim_many$weights, sandwich = "memory")
  expect_identical(mem$path, "windows")
  expect_lt(rel_diff(V, vcov(mem)), 1e-8)
  expect_lt(rel_diff(M, tdq_meat_matrix(mem)), 1e-8)
  expect_identical(fit_many$rank, mem$rank)
})

test_that("every consumer of the covariance reads the factor as it read the matrix", {
  mem <- tdq_fit(sim_many$trials, start = many, weights = sim_many$weights, sandwich = "memory")
  # TIC's penalty tr(T B^-1 M), from the factor and the sparse bread.
  expect_equal(glance(fit_many)$TIC, glance(mem)$TIC, tolerance = 1e-8)
  expect_equal(tdqS4:::tic_penalty(fit_many),
               fit_many$ntrials * sum(vcov(fit_many) * tdq_bread(fit_many)), tolerance = 1e-10)
  # predict's standard errors from the windows: diag(G V G') on the grid.
  G <- tdq_gradient(coef(fit_many), 120, 60)
  direct <- sqrt(pmax(rowSums((G %*% vcov(fit_many)) * G), 0))
  p <- predict(fit_many, se.fit = TRUE)
  expect_equal(as.vector(p$se.fit), direct, tolerance = 1e-8)
  expect_equal(predict(mem, se.fit = TRUE)$se.fit, p$se.fit, tolerance = 1e-8)
  expect_equal(tdq_derived(fit_many), tdq_derived(mem), tolerance = 1e-8)
  expect_equal(confint(fit_many), confint(mem), tolerance = 1e-8)
  png_file <- tempfile(fileext = ".png")
  grDevices::png(png_file, type = if (capabilities("X11")) "Xlib" else "cairo")
  expect_silent(plot(fit_many))
  grDevices::dev.off()
  unlink(png_file)
})

test_that("the library's routes are refused where they cannot take the full gradient", {
  # 200 by 200 points by 54000 parameters is beyond 2^31 elements; the
  # scores route has no such limit.
  withr::local_seed(1)
  reg <- data.frame(x0 = runif(9000, 5, 195), y0 = runif(9000, 5, 195), sx = 1, sy = 1, rho = 0,
                    amp = 1)
  trials <- array(rnorm(200 * 200 * 2), c(200, 200, 2))
  expect_error(tdq_fit(trials, start = reg, sandwich = "memory"),
               "sandwich = \"memory\" passes the library the full gradient.*use sandwich = \"scores\"",
               class = "tdq_error")
})

test_that("progress = TRUE signals the search's steps through progressr, FALSE does not", {
  withr::local_options(progressr.enable = TRUE)
  steps <- function(progress) {
    n <- 0L
    withCallingHandlers(
      tdq_fit(sim_many$trials, start = many, weights = sim_many$weights, progress = progress),
      progression = function(p) if (identical(p$type, "update")) n <<- n + 1L)
    n
  }
  expect_gt(steps(TRUE), 0L)
  expect_identical(steps(FALSE), 0L)
})

test_that("the pairs of windows are exactly the pairs whose boxes share a point, each once", {
  # Windows with shared first columns, edges that just touch, one inside
  # another and empty ones (regions off the grid).
  theta <- as.vector(rbind(x0 = c(10, 10, 10, 25, 40.5, 3, -200, 40.5, 60), y0 = c(10, 30, 10, 12, 20, 50, 5, 21, 58),
                           sx = c(1, 1.2, 0.3, 2, 1.5, 1, 1, 0.2, 1.8), sy = c(1.5, 1, 0.3, 1, 2, 2, 1, 0.2, 1.1),
                           rho = 0, amp = 10))
  lay <- tdqS4:::window_layout(theta, 64, 60)
  pr <- tdqS4:::window_pairs(lay)
  x2 <- lay$x1 + lay$nx - 1L
  y2 <- lay$y1 + lay$ny - 1L
  want <- NULL
  for (r in 1:8) for (s in (r + 1):9)
    if (lay$npts[r] && lay$npts[s] && lay$x1[r] <= x2[s] && lay$x1[s] <= x2[r] &&
        lay$y1[r] <= y2[s] && lay$y1[s] <= y2[r]) want <- rbind(want, c(r, s))
  expect_identical(cbind(pr$a, pr$b), unname(want) + 0L)
  # each overlap's points are the same grid points seen from either window
  for (q in seq_along(pr$a))
    expect_identical(lay$rows[lay$pos[[pr$b[q]]][pr$rb[[q]]]], lay$rows[pr$at[[q]]])
})

test_that("a layout is kept only while every window at the new point lies within its own", {
  # two regions on 40 by 30, the second off the grid (an empty window);
  # the layout of the coarse windows (Q <= 30) widened by two points
  theta <- c(20, 15, 1.5, 2, 0.2, 10, -50, 10, 1, 1, 0, 10)
  lay <- tdqS4:::window_layout(theta, 40, 30, 2L, 30)
  within <- function(...) {
    th <- theta
    ch <- c(...)
    th[as.integer(names(ch))] <- ch
    tdqS4:::windows_within(th, lay, 40, 30, 30)
  }
  expect_true(within())
  expect_true(within(`1` = 21.5, `2` = 14))     # moved by less than the margin
  expect_false(within(`1` = 23))                # past it
  expect_false(within(`3` = 2.5))               # a spread grown past it
  expect_true(within(`7` = -80, `8` = 29))      # still off the grid
  expect_false(within(`7` = -3))                # come onto the grid
  # the full windows are wider than the coarse layout holds
  expect_false(tdqS4:::windows_within(theta, lay, 40, 30))
})

test_that("the dense bread of a few regions holds the numbers of the bread in blocks", {
  # 24 regions give a dense bread, and the same 24 with a 25th whose window
  # misses the grid one in blocks: the same blocks and pairs, the same bits
  set.seed(5)
  k <- tdqS4:::.tdq_dense_bread_max
  theta <- as.vector(rbind(runif(k, 5, 115), runif(k, 5, 75), runif(k, 1.5, 3), runif(k, 1.5, 3),
                           runif(k, -0.5, 0.5), runif(k, 20, 80)))
  bread <- function(theta, w) {
    lay <- tdqS4:::window_layout(theta, 120, 80, tdqS4:::.tdq_window_pad)
    lay$w <- w[lay$rows]
    lay$pairs <- tdqS4:::window_pairs(lay)
    tdqS4:::bread_windows(tdqS4:::window_blocks(theta, lay)$blocks, lay)$bread
  }
  for (w in list(rep(2, 120 * 80), runif(120 * 80, 0.5, 2))) {
    dense <- bread(theta, w)
    in_blocks <- bread(c(theta, -500, -500, 2, 2, 0, 50), w)
    expect_true(is.matrix(dense))
    expect_s3_class(in_blocks, "tdq_blocks")
    expect_identical(dense, unname(as.matrix(in_blocks))[seq_len(6 * k), seq_len(6 * k)])
    # and with the groups beyond a dense block's size held sparse
    lay <- tdqS4:::window_layout(c(theta, -500, -500, 2, 2, 0, 50), 120, 80, tdqS4:::.tdq_window_pad)
    lay$w <- w[lay$rows]
    lay$pairs <- tdqS4:::window_pairs(lay, dense_max = 1L)
    mixed <- tdqS4:::bread_windows(tdqS4:::window_blocks(c(theta, -500, -500, 2, 2, 0, 50), lay)$blocks, lay)$bread
    expect_true(any(vapply(mixed$blocks, tdqS4:::is_sparse, TRUE)))
    expect_identical(unname(as.matrix(mixed)), unname(as.matrix(in_blocks)))
    # and with a plane's three columns after the regions'
    C <- matrix(rnorm(6 * k * 3), 6 * k, 3)
    Hbb <- crossprod(matrix(rnorm(30), 10, 3))
    dense_bg <- tdqS4:::bread_with_background(dense, C, Hbb)
    blocks_bg <- tdqS4:::bread_with_background(in_blocks, rbind(C, matrix(0, 6, 3)), Hbb)
    keep <- c(seq_len(6 * k), 6 * (k + 1) + 1:3)
    expect_identical(dense_bg, unname(as.matrix(blocks_bg))[keep, keep])
  }
})

test_that("what the search keeps of the regions that did not move gives the bits of forming it afresh", {
  set.seed(8)
  k <- 30L
  theta <- as.vector(rbind(runif(k, 5, 155), runif(k, 5, 115), runif(k, 1.5, 3), runif(k, 1.5, 3),
                           runif(k, -0.5, 0.5), runif(k, 20, 80)))
  moved <- theta
  moved[6L * 3L - 5L] <- moved[6L * 3L - 5L] + 0.3       # a centre moves within its window
  moved[6L * 17L - 3L] <- moved[6L * 17L - 3L] * 1.6     # a spread grows its window
  moved[6L * 22L] <- -0                                 # an amplitude's zero changes sign
  theta[6L * 22L] <- 0
  layout_for <- function(theta, w) {
    lay <- tdqS4:::window_layout(theta, 160, 120, tdqS4:::.tdq_window_pad)
    lay$w <- w[lay$rows]
    lay$pairs <- tdqS4:::window_pairs(lay)
    lay
  }
  # one weight everywhere, weights that vary, and one weight before and
  # varied weights after (the entries then may not be kept)
  w1 <- rep(2, 160 * 120)
  w2 <- runif(160 * 120, 0.5, 2)
  for (w in list(list(w1, w1), list(w2, w2), list(w1, w2))) {
    lay0 <- layout_for(theta, w[[1]])
    lay1 <- layout_for(moved, w[[2]])
    m0 <- tdqS4:::model_on_union(theta, lay0)
    expect_identical(tdqS4:::model_on_union(moved, lay1, m0$values)$model,
                     tdqS4:::model_on_union(moved, lay1)$model)
    b0 <- tdqS4:::window_blocks(theta, lay0)
    b0$bread <- tdqS4:::bread_windows(b0$blocks, lay0)$known
    b1 <- tdqS4:::window_blocks(moved, lay1, known = b0)
    expect_identical(sum(!b1$keep), 3L)
    fresh <- tdqS4:::window_blocks(moved, lay1)
    expect_identical(b1$blocks, fresh$blocks)
    expect_identical(tdqS4:::bread_windows(b1$blocks, lay1, b1$keep, b1$before)$bread,
                     tdqS4:::bread_windows(fresh$blocks, lay1)$bread)
  }
})

test_that("a fit of many regions on the windows, its standard errors and their uses never load Matrix", {
  # in a fresh process: the bread of 40 regions in blocks (over the
  # background's border too), and the covariance, bread, summaries,
  # fitted values' standard errors and TIC's penalty tr(T V B) of the fit
  # from it; only a group of
  # more than .tdq_dense_group_max regions would need a sparse block
  res <- run_child_r(c(
    "library(tdqS4)",
    "s <- tdq_crowded(300, 300, k = 40, trials = 6, spread = c(1.5, 3), seed = 2)",
    "for (bg in c('none', 'constant')) {",
    "  f <- tdq_fit(s$trials, start = s$regions, weights = s$weights, background = bg)",
    "  b <- f$bread",
    "  v <- vcov(f); B <- tdq_bread(f); ci <- confint(f); sm <- summary(f); p <- predict(f, se.fit = TRUE)",
    "  cat('RESULT', bg, f$path, class(b)[1], length(b$groups) > 1, length(b$border), all(is.finite(f$se$x0)),",
    "      isTRUE(all.equal(diag(v)[1:6], unlist(f$se[1, 1:6])^2, check.attributes = FALSE)),",
    "      all(is.finite(p$se.fit)) && max(p$se.fit) > 0,",
    "      isTRUE(all.equal(tdqS4:::tic_penalty(f), f$ntrials * sum(v * B))), '\\n')",
    "}",
    "cat('MATRIX', 'Matrix' %in% loadedNamespaces(), '\\n')"))
  expect_identical(res$status, 0L, info = res$output)
  expect_match(res$output, "RESULT none windows tdq_blocks TRUE 0 TRUE TRUE TRUE TRUE")
  expect_match(res$output, "RESULT constant windows tdq_blocks TRUE 1 TRUE TRUE TRUE TRUE")
  expect_match(res$output, "MATRIX FALSE")
})

test_that("the coarse stage holds its larger groups sparse only where the full windows need Matrix anyway", {
  # A row of regions two spreads apart: their full windows (and not only
  # the coarse ones) chain them into one group.
  row_of <- function(k) as.vector(rbind(10 + 4 * seq_len(k), 50, 2, 2, 0, 100))
  expect_identical(tdqS4:::coarse_dense_max(row_of(100), 500, 100), tdqS4:::.tdq_dense_group_max)
  expect_identical(tdqS4:::coarse_dense_max(row_of(101), 500, 100), tdqS4:::.tdq_coarse_dense_max)
  # two rows of 60 far apart: two groups of 60, each dense at the end
  two <- c(row_of(60), as.vector(rbind(10 + 4 * 1:60, 250, 2, 2, 0, 100)))
  expect_identical(tdqS4:::coarse_dense_max(two, 500, 300), tdqS4:::.tdq_dense_group_max)
})
