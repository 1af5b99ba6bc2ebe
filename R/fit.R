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

# The trials' scores divided by their scale, u_t / s_t with
#     u_t = G' (r_t / w),   r_t = y_t / cy - f,
# as an np by T matrix U: the middle term is M = U U', which is
# G' W^-1 K W^-1 G with K = sum_t r_t r_t' / s_t^2 regrouped.  T vectors
# of np numbers instead of an n by n matrix.  With the gradient on the
# regions' windows (a block for each region) each trial's
# residual is needed on the windows only, and taken from `trials` a window
# at a time, never as a whole n by T copy.
trial_scores <- function(lin, w, trials, fitted, cy, scale) {
  G <- lin$G
  n <- as.double(length(fitted))
  ntrials <- length(scale)
  if (is.list(G)) {
    lay <- lin$layout
    U <- matrix(0, 6L * length(G), ntrials)
    for (r in seq_along(G)) {
      if (is.null(G[[r]])) next
      idx <- lay$rows[lay$pos[[r]]]
      R <- (matrix(trials[idx + rep((seq_len(ntrials) - 1) * n, each = length(idx))], ncol = ntrials) / cy -
              fitted[idx]) / w[idx]
      U[(6L * r - 5L):(6L * r), ] <- crossprod(G[[r]], R)
    }
  } else {
    U <- crossprod(G, (matrix(trials, n, ntrials) / cy - fitted) / w)
  }
  sweep(U, 2L, scale, "/")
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

# The library's routes take the full n by np gradient, which it indexes in
# 32 bits; the scores route works on the regions' windows and has no such
# limit.
check_library_gradient <- function(n, np, how) {
  if (as.double(n) * np <= .tdq_int_max) return(invisible())
  tdq_fail(sprintf(paste0("sandwich = \"%s\" passes the library the full gradient, %.0f points by %d ",
                          "parameters (%.0f elements), more than it indexes (%.0f); use sandwich = ",
                          "\"scores\" (the default), which works on the regions' windows"),
                   how, n, np, as.double(n) * np, .tdq_int_max))
}

# The library's middle term M = G' V G, through its residual cross-product
# matrix in memory (`how` "memory") or in files (`how` "file").
sandwich_meat <- function(G, w, resid, scale, how, dir, progress) {
  n <- nrow(G)
  np <- ncol(G)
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

# The same covariance from the scores, as a factor: V = X X' with
#     X = B^-1 U   (np by T),
# since B^-1 M B^-1 = B^-1 U U' B^-1.  One factorisation of B (dense, or
# sparse Cholesky where B is the sparse matrix of the windows) and T solves
# give every standard error, sqrt(rowSums(X^2)); X holds np T numbers where
# V would hold np^2, and V has rank at most T - 1 anyway.  B is equilibrated
# by its diagonal as above; the rows of fixed parameters are 0, those of a
# free parameter on which the model does not depend NA, and all the free
# rows NA when B is singular.  The rank is factor_rank() of the free rows.
sandwich_factor <- function(bread, scores, fixed) {
  np <- nrow(scores)
  X <- matrix(0, np, ncol(scores), dimnames = list(rownames(scores), NULL))
  free <- which(!fixed)
  if (!length(free)) return(list(factor = X, rank = 0L, singular = FALSE))
  d <- sqrt(sym_diag(bread)[free])
  ok <- is.finite(d) & d > 0
  f <- free[ok]
  X[free[!ok], ] <- NA_real_
  Z <- if (length(f)) equilibrated_solve(sym_sub(bread, f), scores[f, , drop = FALSE], d[ok])
  if (is.null(Z)) {
    X[free, ] <- NA_real_
    return(list(factor = X, rank = NA_integer_, singular = TRUE))
  }
  X[f, ] <- Z
  list(factor = X, rank = factor_rank(Z), singular = !all(ok))
}

# B^-1 R for a symmetric positive definite B, through C = D^-1 B D^-1 with
# D = diag(s): B^-1 R = D^-1 C^-1 D^-1 R.  NULL when C is singular.
equilibrated_solve <- function(B, R, s) {
  if (is_sparse(B)) {
    L <- sparse_chol(sym_scale(B, 1 / s))
    Z <- if (!is.null(L)) as.matrix(Matrix::solve(L, R / s, system = "A"))
  } else {
    Z <- tryCatch(solve(B / outer(s, s), R / s), error = function(e) NULL)
  }
  if (is.null(Z) || !all(is.finite(Z))) return(NULL)
  unname(Z / s)
}

# cov_rank() of V = Z Z' without forming it: the correlation matrix
# D^-1/2 Z Z' D^-1/2 has the non-zero eigenvalues of Zs' Zs (T by T),
# Zs = D^-1/2 Z, the rows of Z scaled to unit length.
factor_rank <- function(Z) {
  if (!length(Z)) return(0L)
  if (!all(is.finite(Z))) return(NA_integer_)
  len <- sqrt(rowSums(Z^2))
  keep <- len > 0
  if (!any(keep)) return(0L)
  Zs <- Z[keep, , drop = FALSE] / len[keep]
  ev <- eigen(crossprod(Zs), symmetric = TRUE, only.values = TRUE)$values
  sum(ev > 1e-7 * max(ev))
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
    check_accumulation_space(if (is.null(dir)) tempdir() else dir, n,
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
  own_start <- is.null(start)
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
  if (sandwich != "scores") check_library_gradient(n, np, sandwich)
  cons <- fit_constraints(theta0, fixed, lower, upper, amp_sign, dimx, dimy, own_start)
  start0 <- theta0
  theta0 <- cons$theta0
  free <- which(!cons$fixed)
  amp <- rep(.tdq_fields, k) == "amp"

  # The work runs on data divided by cy = 2^ey and weights divided by
  # cw = 2^ew (see weight_exponent(): any finite positive weights, the
  # smallest brought near 1): amplitudes, the model and the residuals
  # scale by 1 / cy, the gradient's columns of the other parameters too,
  # and every result maps back exactly, by exponents (times_pow2()), so
  # that a factor beyond double range such as cy^2 / cw is never formed.
  cy <- pow2(max(abs(avg)))
  ey <- log2(cy)
  ew <- weight_exponent(w)
  ys <- avg / cy
  ws <- times_pow2(w, -ew)
  unit <- ifelse(amp, 1, cy)
  eu <- ifelse(amp, 0, ey)
  up <- function(x) ifelse(amp, x * cy, x)
  down <- function(x) ifelse(amp, x / cy, x)
  check_fixed_finite(function(th) c_ssqgauss(down(th), ys, ws, dimx, dimy), theta0, start0, cons$fixed)
  path <- search_path(theta0, dimx, dimy)
  # A long search (a step of more than about a second: more than 2e7
  # gradient values a step) signals its steps through progressr.
  work <- if (path == "dense") as.double(n) * np else
    6 * sum(as.double(region_windows(theta0, dimx, dimy)$npts))
  show <- if (is.na(progress)) is_interactive() && work > 2e7 else progress
  report <- NULL
  if (show) {
    step_done <- progressr::progressor(steps = ctrl$iter.max)
    report <- function(step, S, amount = 1)
      step_done(amount = amount,
                message = sprintf("tdq_fit: step %d, weighted sum of squares %.8g", step, times_pow2(S, 2 * ey - ew)))
  }
  opt <- lm_search(down(theta0), free, down(cons$lower), down(cons$upper), ys, ws, dimx, dimy, ctrl,
                   report, path)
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

  # The reported model and S are the library's on the full grid, whichever
  # way the search formed them.
  fitted_s <- c_gauss(theta_s, dimx, dimy)
  ssq_s <- if (path == "dense") opt$objective else c_ssqgauss(theta_s, ys, ws, dimx, dimy)
  if (!all(is.finite(fitted_s)) || !is.finite(ssq_s))
    tdq_fail("tdq_fit(): the model at the estimate is not finite (a spread or amplitude out of the range of doubles?); no fit")
  lin <- opt$lin
  opt$lin <- NULL
  scale <- rep(sqrt(ntrials * (ntrials - 1)), ntrials)
  # The middle term in the data's units is the scaled one times 2^e_data.
  e_data <- outer(eu, eu, "+") + 2 * (ey - ew)
  if (sandwich == "scores") {
    if (is.null(lin)) lin <- linearise_at(theta_s, ws, dimx, dimy, path)
    bread_s <- lin$H
    if (!sym_finite(bread_s))
      tdq_fail("tdq_fit(): the gradient of the model at the estimate is not finite; no standard errors")
    scores_s <- trial_scores(lin, ws, trials, fitted_s, cy, scale)
    rm(lin, trials)
    rownames(scores_s) <- names(theta)
    if (!all(is.finite(scores_s)))
      tdq_fail("tdq_fit(): the middle term of the sandwich (route \"scores\") is not finite; no standard errors")
    cv <- sandwich_factor(bread_s, scores_s, cons$fixed)
  } else {
    if (is.null(lin) || is.list(lin$G)) lin <- linearise_at(theta_s, ws, dimx, dimy, "dense")
    G <- lin$G
    bread_s <- lin$H
    rm(lin)
    if (!sym_finite(bread_s))
      tdq_fail("tdq_fit(): the gradient of the model at the estimate is not finite; no standard errors")
    colnames(G) <- names(theta)
    resid <- matrix(trials, n, ntrials)
    rm(trials)
    # The library's routes see the data's own units, so that their middle
    # term and the files left in `dir` are those of the data, wherever the
    # library's arithmetic stays in double range in them.
    # Bounds in log2: |trial - model| <= 2 max(|trial|, |model|), K's
    # elements are sums of T such products over s^2, and G's columns are
    # G_s's times 1 or cy.
    lr <- max(log2_top(resid), log2_top(fitted_s) + ey) + 1
    lk <- 2 * lr - 2 * log2(scale[1L]) + log2(ntrials)
    in_range <- library_in_range(log2_top(G) + max(ey, 0), w, lk, n, lr)
    if (!in_range) {
      meat_s <- sandwich_meat(G, ws, resid / cy - fitted_s, scale, sandwich, dir, progress)
      meat <- times_pow2(meat_s, e_data)
      if (sandwich == "file" && !is.null(dir))
        tdq_warn(sprintf(paste("tdq_fit(): in the data's own units the library's arithmetic (the weights' products,",
                               "the residuals' cross-products, the middle term) would leave double range, so the",
                               "files in '%s' are in the fit's scaled units: residuals divided by 2^%d and weights",
                               "by 2^%d"), dir, ey, ew))
    } else {
      G <- G * rep(unit, each = n)
      meat <- sandwich_meat(G, w, resid - fitted_s * cy, scale, sandwich, dir, progress)
      meat_s <- times_pow2(meat, -e_data)
    }
    rm(G, resid)
    if (!all(is.finite(meat_s)))
      tdq_fail(sprintf("tdq_fit(): the middle term of the sandwich (route \"%s\") is not finite; no standard errors", sandwich))
    cv <- sandwich_cov(bread_s, meat_s, cons$fixed)
  }
  if (cv$singular)
    tdq_warn("tdq_fit(): the bread G'W^-1 G is singular (a region without support in the data?); standard errors NA where it is")
  # Back to the data's units: G = G_s diag(unit), B = diag(unit) B_s
  # diag(unit) / cw, M likewise times cy^2 / cw^2, the scores
  # diag(unit) U_s cy / cw, and the covariance diag(cy / unit) V_s
  # diag(cy / unit), that is V_s with the amplitudes' rows and columns times
  # cy (its factor X_s with the amplitudes' rows times cy).  (A variance
  # can leave the range of doubles where its standard error does not:
  # those come from the scaled units.)
  nm <- list(names(theta), names(theta))
  bread <- sym_times_pow2(bread_s, eu, -ew)
  dimnames(bread) <- nm
  back <- ifelse(amp, cy, 1)
  if (sandwich == "scores") {
    sandwich_parts <- list(cov_factor = times_pow2(cv$factor, ey - eu),
                           scores = times_pow2(scores_s, eu + ey - ew), bread = bread)
    se <- sqrt(rowSums(cv$factor^2)) * back
  } else {
    vc <- times_pow2(cv$vcov, outer(ey - eu, ey - eu, "+"))
    dimnames(meat) <- dimnames(vc) <- nm
    sandwich_parts <- list(vcov = vc, bread = bread, meat = meat)
    se <- sqrt(pmax(diag(cv$vcov), 0)) * back
  }

  fitted <- matrix(fitted_s * cy, dimx, dimy)
  structure(c(list(
    coefficients = theta),
    sandwich_parts,
    list(regions = tdq_regions(theta),
    se = tdq_regions(se),
    start = tdq_regions(theta0),
    fixed = cons$fixed, lower = cons$lower, upper = cons$upper, at_bound = at_bound,
    amp_sign = cons$amp_sign, rank = cv$rank, df = ntrials - 1L,
    ntrials = ntrials, n = n, dimx = dimx, dimy = dimy,
    data = avg, fitted = fitted, residuals = avg - fitted, weights = matrix(w, dimx, dimy),
    ssq = times_pow2(ssq_s, 2 * ey - ew), sandwich = sandwich, path = path,
    optimizer = opt[c("convergence", "message", "iterations", "evaluations")],
    call = call)), class = "tdq_fit")
}
