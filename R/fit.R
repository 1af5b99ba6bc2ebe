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

# The middle term's route.  "scores" (the default; "auto" is its old name)
# needs only the T score vectors of np numbers each; "memory" and "file"
# go through the library's n by n residual cross-product matrix.
choose_sandwich <- function(sandwich) {
  as_choice(sandwich, "sandwich", c("scores", "memory", "file"), aliases = c(auto = "scores"))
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

# The memory route holds the n by n matrix K several times over; the file
# route writes two files of 8 n^2 bytes.  Beyond what the library can index
# the memory route is refused (by tdq_fit(), before the search), and the
# file route suggested only where its files are of a size that disks have.
check_memory_route <- function(n) {
  if (as.double(n) * n <= .tdq_int_max) return(invisible())
  disk <- 2 * file_bytes(n)
  alt <- if (disk <= 2^40)
    sprintf("; sandwich = \"file\" would need %.0f GiB of disk", disk / 2^30) else ""
  tdq_fail(sprintf(paste0("sandwich = \"memory\" needs a residual cross-product matrix of %d by %d ",
                          "(%.0f elements), more than the library indexes (%.0f); ",
                          "use sandwich = \"scores\" (the default), which needs no n by n matrix%s"),
                   n, n, as.double(n) * n, .tdq_int_max, alt))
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
    K <- accumulate_memory(resid, scale)
    meat <- c_inner_sandwich(G, w, K, n, np)$meat
    return(matrix(meat, np, np, dimnames = meat_dimnames(G)))
  }
  if (is.null(dir)) {
    dir <- tempfile("tdqS4-")
    dir.create(dir)
    on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  }
  # Locked from the first file written to the middle term read, so that no
  # other process's files come in between.
  unlock <- lock_dir(dir)
  on.exit(unlock(), add = TRUE, after = FALSE)
  tdq_residuals_accumulate(resid, scale, dir, progress = progress)
  tdq_meat_file(G, w, dir)
}

# Numerical rank of a covariance matrix, scaled to unit diagonal first so
# that centres, correlations and amplitudes count alike: the eigenvalues
# of the correlation matrix above 1e-7 of the largest.  The optimiser
# stops near, not at, the point where the scores sum to zero, and what is
# left of their sum adds eigenvalues of about its relative size squared;
# a correlation closer to 1 than that carries no joint information anyway.
# NA when the matrix holds anything non-finite.
cov_rank <- function(V) {
  if (!length(V)) return(0L)
  if (!all(is.finite(V))) return(NA_integer_)
  d <- diag(V)
  keep <- d > 0
  if (!any(keep)) return(0L)
  s <- sqrt(d[keep])
  C <- V[keep, keep, drop = FALSE] / outer(s, s)
  ev <- eigen(C, symmetric = TRUE, only.values = TRUE)$values
  sum(ev > 1e-7 * max(ev))
}

# B^-1 M B^-1 over the free parameters, 0 in the rows and columns of the
# fixed ones.  B is equilibrated by its diagonal before it is inverted: its
# entries scale with the squares of the parameters' units (amplitudes of a
# million against correlations below one), and unscaled it can look
# singular when it is only badly scaled.  A free parameter on which the
# model does not depend (zero diagonal) gets NA.  The rank is cov_rank()
# of the covariance over the free parameters: the meat is a sum of T score
# outer products that sum to zero at an interior optimum, so it is at most
# T - 1.
sandwich_cov <- function(bread, meat, fixed) {
  np <- nrow(bread)
  vc <- matrix(0, np, np, dimnames = dimnames(meat))
  free <- which(!fixed)
  if (!length(free)) return(list(vcov = vc, rank = 0L, singular = FALSE))
  d <- sqrt(diag(bread)[free])
  ok <- is.finite(d) & d > 0
  f <- free[ok]
  vc[free[!ok], ] <- vc[, free[!ok]] <- NA_real_
  binv <- NULL
  if (length(f)) {
    s <- d[ok]
    Ci <- tryCatch(solve(bread[f, f, drop = FALSE] / outer(s, s)), error = function(e) NULL)
    if (!is.null(Ci) && all(is.finite(Ci))) binv <- Ci / outer(s, s)
  }
  if (is.null(binv)) {
    vc[free, ] <- vc[, free] <- NA_real_
    return(list(vcov = vc, rank = NA_integer_, singular = TRUE))
  }
  V <- binv %*% meat[f, f, drop = FALSE] %*% binv
  V <- (V + t(V)) / 2
  vc[f, f] <- V
  list(vcov = vc, rank = cov_rank(V), singular = !all(ok))
}

# Arguments that a caller of tdq_fit() (tdq_select(), tdq_fit_many()) passes
# on: named, each once, known to tdq_fit(), and none of the `own` ones,
# which the caller `by` sets itself.
check_fit_args <- function(args, arg, own, by) {
  nm <- names(args)
  if (length(args) && (is.null(nm) || any(!nzchar(nm))))
    tdq_stop(arg, "named arguments of tdq_fit()")
  unknown <- setdiff(nm, names(formals(tdq_fit)))
  if (length(unknown))
    tdq_stop(arg, "named arguments of tdq_fit()", paste(unknown, collapse = ", "))
  taken <- intersect(nm, own)
  if (length(taken))
    tdq_stop(arg, sprintf("arguments of tdq_fit() other than %s, which %s sets itself",
                          paste0("`", own, "`", collapse = ", "), by),
             paste(taken, collapse = ", "))
  if (anyDuplicated(nm)) tdq_stop(arg, "arguments named once each", nm[duplicated(nm)][1L])
  args
}

# The optimiser's settings, by name.
fit_control <- function(control) {
  defaults <- list(iter.max = 200, eval.max = 2000, rel.tol = 1e-12)
  expected <- "a list of settings iter.max, eval.max (whole numbers from 1) and rel.tol (a number above 0)"
  if (!is.list(control) || (length(control) && is.null(names(control))))
    tdq_stop("control", expected, control)
  unknown <- setdiff(names(control), names(defaults))
  if (length(unknown))
    tdq_stop("control", sprintf("%s (unknown: %s)", expected, paste(unknown, collapse = ", ")))
  ctrl <- utils::modifyList(defaults, control)
  ctrl$iter.max <- as_count(ctrl$iter.max, "control$iter.max")
  ctrl$eval.max <- as_count(ctrl$eval.max, "control$eval.max")
  ctrl$rel.tol <- as_number(ctrl$rel.tol, "control$rel.tol", positive = TRUE)
  ctrl
}

# An average without any structure leaves nothing to fit (and no peak to
# start from).
check_not_flat <- function(avg) {
  r <- range(avg)
  if (r[1L] == r[2L])
    tdq_stop("trials", sprintf("images with regions to fit; their average is flat (%g at every point)", r[1L]))
}

# The power of two nearest below x (1 for 0): dividing by it changes no
# bit of any product or quotient, so data in the millions or at 1e-200 are
# brought near unit scale without rounding.
pow2 <- function(x) if (is.finite(x) && x > 0) 2^floor(log2(x)) else 1

tdq_fit <- function(trials, k = NULL, weights = 1, start = NULL, fixed = NULL,
                    lower = NULL, upper = NULL, amp_sign = c("auto", "positive", "any"),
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
  if (sandwich == "memory") check_memory_route(n)
  amp_sign <- as_choice(amp_sign, "amp_sign", c("auto", "positive", "any"))
  if (!is.null(dir)) dir <- as_dir(dir)
  if (sandwich == "file") {
    # Before the search, not after it: a disk too small for the two files,
    # or a directory another process is using, should stop the fit before
    # it has spent its time.
    check_space(if (is.null(dir)) tempdir() else dir, 2 * file_bytes(n),
                sprintf("a file-backed fit of %d points", n))
    if (!is.null(dir)) {
      unlock <- lock_dir(dir)
      on.exit(unlock(), add = TRUE)
    }
  }
  ctrl <- fit_control(control)
  progress <- as_progress(progress, "only for long runs in interactive sessions")
  if (!is.null(k)) k <- as_count(k, "k")

  avg <- rowMeans(trials, dims = 2L)
  if (is.null(start)) {
    if (is.null(k)) tdq_stop("k", "the number of regions to fit (or give `start`)", k)
    check_not_flat(avg)
    start <- tdq_start(avg, k, weights = matrix(w, dimx, dimy), noise = trial_noise(trials, avg),
                       sign = if (amp_sign == "any") "both" else "positive")
  }
  theta0 <- as_theta(start, "start")
  if (!is.null(k) && length(theta0) != 6L * k)
    tdq_stop("start", sprintf("a table of %d regions, as `k` says", k), start)
  check_not_flat(avg)
  k <- length(theta0) %/% 6L
  np <- length(theta0)
  check_int_size(as.double(n) * np, sprintf("`trials` and `start` give a gradient of %.0f points by %d parameters", n, np))
  cons <- fit_constraints(theta0, fixed, lower, upper, amp_sign, dimx, dimy)
  theta0 <- cons$theta0
  free <- which(!cons$fixed)
  amp <- rep(.tdq_fields, k) == "amp"

  # The work runs on data divided by cy and weights divided by cw, both
  # powers of two: amplitudes, the model and the residuals scale by 1 / cy,
  # the gradient's columns of the other parameters too, and every result
  # maps back exactly.
  cy <- pow2(max(abs(avg)))
  cw <- pow2(max(w))
  ys <- avg / cy
  ws <- w / cw
  unit <- ifelse(amp, 1, cy)
  up <- function(x) ifelse(amp, x * cy, x)
  down <- function(x) ifelse(amp, x / cy, x)
  # A long search (a step of more than about a second: n np above 2e7)
  # says how far it has got, on one line that it rewrites.
  show <- if (is.na(progress)) is_interactive() && as.double(n) * np > 2e7 else progress
  report <- if (show) function(step, S)
    cat(sprintf("\rtdq_fit: step %d, weighted sum of squares %.8g   ", step, S * cy^2 / cw), file = stderr())
  opt <- lm_search(down(theta0), free, down(cons$lower), down(cons$upper), ys, ws, dimx, dimy, ctrl, report)
  if (show) cat("\n", file = stderr())
  theta_s <- stats::setNames(opt$par, names(theta0))
  theta <- up(theta_s)
  names(theta) <- names(theta0)
  if (opt$convergence != 0L)
    tdq_warn(sprintf("tdq_fit(): the optimiser did not converge (%s)", opt$message))
  width <- cons$upper - cons$lower
  tol <- ifelse(is.finite(width), 1e-6 * width, 0)
  at_bound <- !cons$fixed & (theta - cons$lower <= tol | cons$upper - theta <= tol)
  if (any(at_bound))
    tdq_warn(sprintf("tdq_fit(): %s at a bound of the search; their standard errors are not reliable",
                     paste(names(theta)[at_bound], collapse = ", ")))

  fitted_s <- c_gauss(theta_s, dimx, dimy)
  if (!all(is.finite(fitted_s)) || !is.finite(opt$objective))
    tdq_fail("tdq_fit(): the model at the estimate is not finite (a spread or amplitude out of the range of doubles?); no fit")
  G <- opt$G
  bread <- opt$bread
  if (is.null(G)) {
    G <- c_fderiv(theta_s, dimx, dimy)
    bread <- weighted_crossprod(G, ws)
  }
  opt$G <- opt$bread <- NULL
  colnames(G) <- names(theta)
  if (!all(is.finite(bread)))
    tdq_fail("tdq_fit(): the gradient of the model at the estimate is not finite; no standard errors")
  resid <- matrix(trials, n, ntrials)
  rm(trials)
  scale <- rep(sqrt(ntrials * (ntrials - 1)), ntrials)
  uu <- outer(unit, unit)
  to_data <- uu * (cy / cw)^2
  if (sandwich == "scores") {
    meat_s <- sandwich_meat(G, ws, resid / cy - fitted_s, scale, sandwich, dir, progress)
    meat <- meat_s * to_data
  } else {
    # The library's routes see the data's own units, so that their middle
    # term and the files left in `dir` are those of the data.
    G <- G * rep(unit, each = n)
    meat <- sandwich_meat(G, w, resid - fitted_s * cy, scale, sandwich, dir, progress)
    meat_s <- meat / to_data
  }
  rm(G, resid)
  if (!all(is.finite(meat_s)))
    tdq_fail(sprintf("tdq_fit(): the middle term of the sandwich (route \"%s\") is not finite; no standard errors", sandwich))
  cv <- sandwich_cov(bread, meat_s, cons$fixed)
  if (cv$singular)
    tdq_warn("tdq_fit(): the bread G'W^-1 G is singular (a region without support in the data?); standard errors NA where it is")
  # Back to the data's units: G = G_s diag(unit), B = diag(unit) B_s
  # diag(unit) / cw, M likewise times cy^2 / cw^2, and the covariance
  # diag(cy / unit) V_s diag(cy / unit), that is V_s with the amplitudes'
  # rows and columns times cy.  (A variance can leave the range of doubles
  # where its standard error does not: those come from V_s.)
  bread <- bread * uu / cw
  back <- ifelse(amp, cy, 1)
  vc <- cv$vcov * outer(back, back)
  dimnames(bread) <- dimnames(meat) <- dimnames(vc) <- list(names(theta), names(theta))

  fitted <- matrix(fitted_s * cy, dimx, dimy)
  structure(list(
    coefficients = theta, vcov = vc,
    regions = tdq_regions(theta),
    se = tdq_regions(sqrt(pmax(diag(cv$vcov), 0)) * back),
    start = tdq_regions(theta0),
    fixed = cons$fixed, lower = cons$lower, upper = cons$upper, at_bound = at_bound,
    amp_sign = cons$amp_sign, rank = cv$rank, df = ntrials - 1L,
    ntrials = ntrials, n = n, dimx = dimx, dimy = dimy,
    data = avg, fitted = fitted, residuals = avg - fitted, weights = matrix(w, dimx, dimy),
    ssq = opt$objective * (cy^2 / cw), bread = bread, meat = meat, sandwich = sandwich,
    optimizer = opt[c("convergence", "message", "iterations", "evaluations")],
    call = call), class = "tdq_fit")
}
