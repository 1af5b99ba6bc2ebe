# The fit: k regions to the average of T trials by weighted least squares,
# with sandwich standard errors.
#
# Statistics.  Let y_t (t = 1..T) be the trials, ybar their average, f(theta)
# the model, G its n by np gradient and W = diag(w) the per-point weights
# (variances).  The estimate minimises
#     S(theta) = sum_p (ybar_p - f_p(theta))^2 / w_p,
# whose gradient is -2 G' W^-1 (ybar - f).  At the optimum the estimating
# equation G' W^-1 (ybar - f) = 0 holds, and linearising it gives
#     theta_hat - theta ~ B^-1 G' W^-1 (ybar - f(theta)),   B = G' W^-1 G,
# so  Var(theta_hat) ~ B^-1 G' W^-1 Cov(ybar) W^-1 G B^-1.
# The weights need not be the true variances, and the noise may be
# correlated across points: Cov(ybar) is estimated from the trials,
#     K = sum_t r_t r_t' / (T (T - 1)),   r_t = y_t - f(theta_hat),
# i.e. each trial's residual cross-product added with scale s, s^2 = T(T-1).
# Writing r_t = (y_t - ybar) + e with e = ybar - f(theta_hat),
#     sum_t r_t r_t' = sum_t (y_t - ybar)(y_t - ybar)' + T e e',
# and G' W^-1 e = 0 at the optimum, so the e e' term drops out of the meat:
# what remains is the sample covariance of the trials (divisor T - 1)
# divided by T, the covariance of their average.  The library's middle term
# is M = G' V G with V(j, i) = K(j, i) / (w_j w_i), that is exactly
# G' W^-1 K W^-1 G, and the covariance is B^-1 M B^-1.
# For a single trial r_1 = e and M = 0: one image carries no information
# about its own noise, hence the refusal of T < 2.

# Trials as a dimx by dimy by T array: from such an array or from a list of
# matrices of the same shape.
as_trials <- function(trials, arg = "trials") {
  expected <- "a numeric dimx by dimy by T array or a list of T numeric dimx by dimy matrices"
  if (is.list(trials) && !is.data.frame(trials)) {
    ok <- length(trials) >= 1L &&
      all(vapply(trials, function(m) is_real(m) && is.matrix(m), logical(1)))
    if (!ok) tdq_stop(arg, expected, trials)
    d <- dim(trials[[1L]])
    if (!all(vapply(trials, function(m) identical(dim(m), d), logical(1))))
      tdq_stop(arg, paste0(expected, " (the matrices differ in shape)"))
    trials <- array(unlist(trials, use.names = FALSE), c(d, length(trials)))
  } else if (!(is_real(trials) && length(dim(trials)) == 3L)) {
    tdq_stop(arg, expected, trials)
  }
  if (any(dim(trials) < 1L)) tdq_stop(arg, expected, trials)
  if (!all(is.finite(trials))) tdq_stop(arg, paste0(expected, " of finite values (no NA, NaN or Inf)"))
  if (dim(trials)[3L] < 2L)
    tdq_stop(arg, paste("at least 2 trials: the standard errors come from the spread of the",
                        "trials about the fit, and at the optimum a single image's score is zero"),
             trials)
  storage.mode(trials) <- "double"
  trials
}

# Bounds of the search: centres on the grid (with a margin of one point),
# spreads from a tenth of a grid unit to the size of the grid, |rho| < 1.
fit_bounds <- function(k, dimx, dimy) {
  lo <- c(x0 = 0, y0 = 0, sx = 0.1, sy = 0.1, rho = -0.995, amp = -Inf)
  hi <- c(x0 = dimx + 1, y0 = dimy + 1, sx = max(dimx, dimy), sy = max(dimx, dimy),
          rho = 0.995, amp = Inf)
  list(lower = rep(lo, k), upper = rep(hi, k))
}

# The middle term's route.  "scores" (the default; "auto" is its old name)
# needs only the T score vectors of np numbers each; "memory" and "file"
# go through the library's n by n residual cross-product matrix.
choose_sandwich <- function(sandwich) {
  routes <- c("scores", "memory", "file", "auto")
  if (!is.character(sandwich) || !length(sandwich) || is.na(sandwich[1L]) ||
      !(sandwich[1L] %in% routes))
    tdq_stop("sandwich", "one of \"scores\", \"memory\" or \"file\"", sandwich)
  if (sandwich[1L] == "auto") "scores" else sandwich[1L]
}

# The middle term from the trials' scores,
#     M = sum_t u_t u_t' / s_t^2,   u_t = G' (r_t / w),
# which is G' W^-1 K W^-1 G with K = sum_t r_t r_t' / s_t^2 regrouped:
# T vectors of np numbers instead of an n by n matrix, O(T n np) time.
scores_meat <- function(G, w, resid, scale) {
  U <- crossprod(G, resid / w)
  tcrossprod(sweep(U, 2L, scale, "/"))
}

# The trials' residual cross-products, accumulated in memory in exactly the
# order and rounding that addResidualFile uses on disk,
#     K(j, i) <- (1 / (s * s)) * (r[j] * r[i]) + K(j, i),  trial after trial,
# so that both paths give the same bits.  It runs a block of columns at a
# time: the block stays in cache and R does not allocate a fresh n by n
# matrix for every trial.
accumulate_memory <- function(resid, scale) {
  n <- nrow(resid)
  K <- matrix(0, n, n)
  width <- max(1L, as.integer(2^19 %/% n))
  for (first in seq(1L, n, by = width)) {
    cols <- first:min(n, first + width - 1L)
    block <- numeric(n * length(cols))
    for (t in seq_len(ncol(resid))) {
      r <- resid[, t]
      block <- (1 / (scale[t] * scale[t])) * (r * rep(r[cols], each = n)) + block
    }
    K[, cols] <- block
  }
  K
}

sandwich_meat <- function(G, w, resid, scale, how, dir, progress) {
  n <- nrow(G)
  np <- ncol(G)
  if (how == "scores") {
    meat <- scores_meat(G, w, resid, scale)
    dimnames(meat) <- meat_dimnames(G)
    return(meat)
  }
  if (how == "memory") {
    check_int_size(as.double(n) * n, sprintf("`trials` give a residual cross-product matrix of %d by %d (use sandwich = \"file\")", n, n))
    K <- accumulate_memory(resid, scale)
    meat <- c_inner_sandwich(G, w, K, n, np)$meat
    return(matrix(meat, np, np, dimnames = meat_dimnames(G)))
  }
  if (is.null(dir)) {
    dir <- tempfile("tdqS4-")
    dir.create(dir)
    on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  }
  tdq_residuals_accumulate(resid, scale, dir, progress = progress)
  tdq_meat_file(G, w, dir)
}

tdq_fit <- function(trials, k = NULL, weights = 1, start = NULL,
                    sandwich = c("scores", "memory", "file"), dir = NULL,
                    control = list(), progress = NA) {
  call <- match.call()
  trials <- as_trials(trials)
  d <- dim(trials)
  g <- grid_size(d[1L], d[2L])
  dimx <- g[["dimx"]]
  dimy <- g[["dimy"]]
  n <- dimx * dimy
  ntrials <- d[3L]
  w <- as_weights(weights, "weights", n, c(dimx, dimy))
  sandwich <- choose_sandwich(sandwich)
  if (!is.null(dir)) dir <- as_dir(dir)
  if (!is.list(control)) tdq_stop("control", "a list of nlminb() control settings", control)
  if (!is.logical(progress) || length(progress) != 1L)
    tdq_stop("progress", "TRUE, FALSE or NA (NA: only for long runs in interactive sessions)", progress)
  if (!is.null(k)) k <- as_count(k, "k")

  avg <- rowMeans(trials, dims = 2L)
  if (is.null(start)) {
    if (is.null(k)) tdq_stop("k", "the number of regions to fit (or give `start`)", k)
    start <- tdq_start(avg, k)
  }
  theta0 <- as_theta(start, "start")
  if (!is.null(k) && length(theta0) != 6L * k)
    tdq_stop("start", sprintf("a table of %d regions, as `k` says", k), start)
  k <- length(theta0) %/% 6L
  np <- length(theta0)
  check_int_size(as.double(n) * np, sprintf("`trials` and `start` give a gradient of %.0f points by %d parameters", n, np))
  b <- fit_bounds(k, dimx, dimy)
  theta0 <- pmin(pmax(theta0, b$lower), b$upper)

  ssq <- function(theta) c_ssqgauss(theta, avg, w, dimx, dimy)
  grad_ssq <- function(theta) {
    r <- as.vector(avg) - c_gauss(theta, dimx, dimy)
    G <- matrix(c_fderiv(theta, dimx, dimy), n, np)
    -2 * drop(crossprod(G, r / w))
  }
  # Per-parameter scales for the optimiser: amplitudes are volumes and can
  # be in the hundreds while rho lives in (-1, 1).
  scl <- 1 / pmax(abs(theta0), 1)
  scl[seq(1L, np, by = 6L)] <- 1
  scl[seq(2L, np, by = 6L)] <- 1
  ctrl <- utils::modifyList(list(eval.max = 1000L, iter.max = 500L), control)
  # The Gauss-Newton approximation 2 G' W^-1 G of the Hessian: the
  # optimiser then takes Newton-like steps and converges in a few
  # iterations, to a point where the score is closer to zero than
  # quasi-Newton updates get (which the sandwich relies on).
  hess_ssq <- function(theta) {
    G <- matrix(c_fderiv(theta, dimx, dimy), n, np)
    2 * crossprod(G, G / w)
  }
  opt <- stats::nlminb(theta0, ssq, grad_ssq, hess_ssq, scale = scl, control = ctrl,
                       lower = b$lower, upper = b$upper)
  theta <- stats::setNames(opt$par, names(theta0))
  if (opt$convergence != 0L)
    warning(sprintf("tdq_fit(): the optimiser did not converge (%s)", opt$message), call. = FALSE)
  width <- b$upper - b$lower
  at_bound <- is.finite(width) & (theta - b$lower < 1e-6 * width | b$upper - theta < 1e-6 * width)
  if (any(at_bound))
    warning(sprintf("tdq_fit(): %s at a bound of the search; their standard errors are not reliable",
                    paste(names(theta)[at_bound], collapse = ", ")), call. = FALSE)

  fitted <- matrix(c_gauss(theta, dimx, dimy), dimx, dimy)
  G <- matrix(c_fderiv(theta, dimx, dimy), n, np, dimnames = list(NULL, names(theta)))
  bread <- crossprod(G, G / w)
  resid <- matrix(trials, n, ntrials) - as.vector(fitted)
  scale <- rep(sqrt(ntrials * (ntrials - 1)), ntrials)
  meat <- sandwich_meat(G, w, resid, scale, sandwich, dir, progress)
  binv <- tryCatch(solve(bread), error = function(e) NULL)
  if (is.null(binv)) {
    warning("tdq_fit(): the bread G'W^-1 G is singular (a region without support in the data?); no standard errors",
            call. = FALSE)
    vc <- matrix(NA_real_, np, np, dimnames = dimnames(meat))
  } else {
    vc <- binv %*% meat %*% binv
    vc <- (vc + t(vc)) / 2
    dimnames(vc) <- dimnames(meat)
  }

  structure(list(
    coefficients = theta, vcov = vc,
    regions = tdq_regions(theta),
    se = tdq_regions(sqrt(pmax(diag(vc), 0))),
    start = tdq_regions(theta0),
    data = avg, fitted = fitted, residuals = avg - fitted, weights = matrix(w, dimx, dimy),
    ntrials = ntrials, ssq = opt$objective, bread = bread, meat = meat,
    sandwich = sandwich, lower = b$lower, upper = b$upper, at_bound = at_bound,
    optimizer = list(convergence = opt$convergence, message = opt$message,
                     iterations = opt$iterations, evaluations = opt$evaluations),
    call = call), class = "tdq_fit")
}
