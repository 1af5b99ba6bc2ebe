# The sandwich estimator of the fit's covariance, B^-1 M B^-1, from its
# parts: the scores (estfun), the middle term M (meat) by each of its
# three routes, and the covariance.  The bread B is the search's, its
# approximation of the Hessian of the sum of squares, left at the
# estimate: of a dense gradient in search.R (bread_matrix()), on the
# regions' windows in windows-gradient.R (bread_windows()).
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
# about its own noise, and its fit takes the model-based covariance
# instead (R/model-covariance.R).

# ---- the bread ----------------------------------------------------------------

# B = G' W^-1 G is formed by the search, as its approximation of the
# Hessian (bread_matrix() in R/search.R, bread_windows() on the windows),
# and left at the estimate for the covariance.

# ---- the scores ---------------------------------------------------------------

# The trials' scores divided by their scale, u_t / s_t with
#     u_t = G' (r_t / w),   r_t = y_t - f,
# in the fit's scaled units (the trials scaled here, a trial at a time),
# as an np by T matrix U: the middle term is M = U U', which is
# G' W^-1 K W^-1 G with K = sum_t r_t r_t' / s_t^2 regrouped.  T vectors
# of np numbers instead of an n by n matrix.  With the gradient on the
# regions' windows (a block for each region, `layout` their union) each
# trial's residual is needed on the windows only, and taken from `trials`
# on the union of the windows a trial at a time, never as a whole n by T
# copy.  A background's
# scores (`bg`, its columns after the regions') take one pass over each
# trial, since its columns cover the whole grid; the dense G holds its
# columns already.
estfun_trials <- function(G, layout, w, trials, fitted, units, scale, bg = NULL) {
  n <- as.double(length(fitted))
  ntrials <- length(scale)
  nb <- if (is.null(bg)) 0L else bg$nb
  if (is.list(G)) {
    U <- matrix(0, 6L * length(G) + nb, ntrials)
    if (nb) {
      out <- left_out_at(w)
      for (t in seq_len(ntrials))
        U[6L * length(G) + seq_len(nb), t] <-
          background_cross((to_scaled(blank_left_out(trials[(t - 1) * n + seq_len(n)], out), units, "data") -
                              fitted) / w, bg)
    }
    # Each trial's residual on the union of the windows, read in grid
    # order in one pass over the trial, then each region's scores from
    # its window's part of it.
    rows <- layout$rows
    f <- fitted[rows]
    wr <- w[rows]
    live <- which(!vapply(G, is.null, TRUE))
    out <- left_out_at(wr)
    # Within R's integer indices a trial's part is taken by integer
    # positions, without a double index vector of the union's length.
    off <- if (n * ntrials <= .Machine$integer.max) as.integer(n) else n
    for (t in seq_len(ntrials)) {
      R <- (to_scaled(blank_left_out(trials[(t - 1L) * off + rows], out), units, "data") - f) / wr
      for (r in live) U[(6L * r - 5L):(6L * r), t] <- crossprod(G[[r]], R[layout$pos[[r]]])
    }
  } else {
    Y <- blank_left_out(matrix(trials, n, ntrials), left_out_at(w))
    U <- crossprod(G, (to_scaled(Y, units, "data") - fitted) / w)
  }
  sweep(U, 2L, scale, "/")
}

# ---- the middle term, by its three routes ---------------------------------------

# "scores": M = U U', formed only on request (tdq_meat_matrix()); the
# covariance comes from U itself (vcov_factor()).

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

# "memory": the library's M = G' V G from the residual cross-products
# accumulated in memory.
middle_memory <- function(G, w, resid, scale) {
  K <- accumulate_memory(resid, scale)
  middle_matrix(c_inner_sandwich(G, w, K, nrow(G), ncol(G))$meat, G)
}

# The library's routes, "memory" or "file", for the scaled dense gradient
# G and the data's weights w: the middle term in the data's units and in
# the scaled ones.  The
# library sees the data's own units, so that its middle term and the files
# left in `dir` are those of the data, wherever its arithmetic stays in
# double range in them; otherwise the scaled units, and a warning says so
# of kept files.  Bounds in log2: |trial - model| <= 2 max(|trial|,
# |model|), K's elements are sums of T such products over s^2, and G's
# columns are G_s's times 1 or cy.
middle_library <- function(G, w, trials, fitted, units, scale, route, dir, progress) {
  n <- nrow(G)
  resid <- blank_left_out(matrix(trials, n, length(scale)), left_out_at(w))
  # The points left out add nothing to the cross-products (nor to the
  # files): their residuals are 0.
  out <- w == Inf
  if (any(out)) fitted[out] <- 0
  ey <- units$ey
  lr <- max(log2_top(resid), log2_top(fitted) + ey) + 1
  lk <- 2 * lr - 2 * log2(scale[1L]) + log2(length(scale))
  meat_by <- function(G, w, resid)
    if (route == "memory") middle_memory(G, w, resid, scale) else middle_files(G, w, resid, scale, dir, progress)
  if (library_in_range(log2_top(G) + max(ey, 0), w, lk, n, lr)) {
    meat <- meat_by(to_data(G, units, "gradient"), w, resid - to_data(fitted, units, "data"))
    return(list(meat = meat, meat_s = to_scaled(meat, units, "meat")))
  }
  meat_s <- meat_by(G, to_scaled(w, units, "weights"), to_scaled(resid, units, "data") - fitted)
  if (route == "file" && !is.null(dir))
    tdq_warn(sprintf(paste("tdq_fit(): in the data's own units the library's arithmetic (the weights' products,",
                           "the residuals' cross-products, the middle term) would leave double range, so the",
                           "files in '%s' are in the fit's scaled units: residuals divided by 2^%d and weights",
                           "by 2^%d"), dir, ey, units$ew))
  list(meat = to_data(meat_s, units, "meat"), meat_s = meat_s)
}

# ---- the covariance -------------------------------------------------------------

# B^-1 M B^-1 over the free parameters, 0 in the rows and columns of the
# fixed ones and NA in those of the free parameters that the data do not
# determine (undetermined(): a zero diagonal, or a direction of the bread
# that is singular to rounding); the rest is the covariance of the
# identified part, B and M over the determined parameters.  B is
# equilibrated by its diagonal before it is inverted: its entries scale
# with the squares of the parameters' units (amplitudes of a million
# against correlations below one), and unscaled it can look singular when
# it is only badly scaled.  The rank is cov_rank() of the covariance over
# the determined parameters.  The meat is a sum of T score outer products
# that sum to zero at an interior optimum, so it is at most T - 1; a
# search stops near, not at, that point, and with `lead` (the scores'
# average there, G' W^-1 (ybar - f), and the number of trials) the rank is
# that of the covariance without what is left of their sum, the part
# B^-1 lead lead' B^-1 / (T - 1).  The parameters marked `held` (of the
# regions whose runaway windows the search held at a bound) are NA and set
# aside as the undetermined ones are.
vcov_sandwich <- function(bread, meat, fixed, lead = NULL, held = logical(nrow(bread))) {
  np <- nrow(bread)
  vc <- matrix(0, np, np, dimnames = dimnames(meat))
  free <- which(!fixed)
  if (!length(free)) return(list(vcov = vc, rank = 0L, undetermined = integer(0)))
  und <- held[free]
  und[!und] <- undetermined(bread[free[!und], free[!und], drop = FALSE], region_of(free[!und]))
  f <- free[!und]
  vc[free[und], ] <- vc[, free[und]] <- NA_real_
  if (!length(f)) return(list(vcov = vc, rank = 0L, undetermined = free))
  binv <- equilibrated_solve(bread[f, f, drop = FALSE], diag(length(f)), diag(bread)[f])
  if (is.null(binv)) {
    vc[free, ] <- vc[, free] <- NA_real_
    return(list(vcov = vc, rank = NA_integer_, undetermined = free))
  }
  V <- binv %*% meat[f, f, drop = FALSE] %*% binv
  V <- (V + t(V)) / 2
  vc[f, f] <- V
  Vr <- V
  if (!is.null(lead)) {
    b <- drop(binv %*% lead$g[f])
    Vr <- V - tcrossprod(b) / (lead$ntrials - 1)
  }
  list(vcov = vc, rank = cov_rank(Vr), undetermined = setdiff(free[und], which(held)), f = f, binv = binv,
       binv_diag = diag(binv))
}

# The same covariance from the scores, as a factor: V = X X' with
#     X = B^-1 U   (np by T),
# since B^-1 M B^-1 = B^-1 U U' B^-1.  One factorisation of B (dense, or
# group by group where B is the windows' bread in blocks) and T solves
# give every standard error, sqrt(rowSums(X^2)); X holds np T numbers where
# V would hold np^2, and V has rank at most T - 1 anyway.  B is equilibrated
# by its diagonal as above; the rows of fixed parameters are 0, those of
# the free parameters that the data do not determine NA (found on the
# windows' bread group by group by undetermined(), never by a dense
# decomposition of the whole of it), and all the free rows NA where B is
# singular even so.  The rank is factor_rank() of the determined rows;
# with `centre`, of those
# rows less their average over the trials (what the search left of the
# scores' sum, as above).  `held` as above.
vcov_factor <- function(bread, scores, fixed, centre = FALSE, held = logical(nrow(scores))) {
  np <- nrow(scores)
  X <- matrix(0, np, ncol(scores), dimnames = list(rownames(scores), NULL))
  free <- which(!fixed)
  if (!length(free)) return(list(factor = X, rank = 0L, undetermined = integer(0)))
  und <- held[free]
  und[!und] <- undetermined(sym_sub(bread, free[!und]), region_of(free[!und]))
  f <- free[!und]
  X[free[und], ] <- NA_real_
  if (!length(f)) return(list(factor = X, rank = 0L, undetermined = free))
  solve_b <- equilibrated_solver(sym_sub(bread, f), sym_diag(bread)[f])
  Z <- solve_b(scores[f, , drop = FALSE])
  if (is.null(Z)) {
    X[free, ] <- NA_real_
    return(list(factor = X, rank = NA_integer_, undetermined = free))
  }
  X[f, ] <- Z
  # (B^-1)_11, the yardstick of noise_free_sandwich(), as a solve of its
  # own so that Z's bits do not depend on it.
  first <- solve_b(c(1, numeric(length(f) - 1L)))
  list(factor = X, rank = factor_rank(if (centre) Z - rowMeans(Z) else Z),
       undetermined = setdiff(free[und], which(held)), f = f,
       binv_diag = if (is.null(first)) NA_real_ else first[1L])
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

# ---- the fit's covariance -------------------------------------------------------

# Whether the search converged with no free parameter at a bound: there the
# scores sum to zero but for what the convergence test leaves.
interior_optimum <- function(est) est$optimizer$convergence == 0L && !any(est$at_bound)

# The covariance of a fit from what its search leaves at the estimate (`est`,
# in the scaled units: theta, the model, the gradient and the bread in
# the form of the search's path, and its linearise()), its trials, its data weights `w`, the
# fixed parameters and the number of points that count: the sandwich's
# parts that the fit keeps, in the data's units, the standard errors, the
# rank of the covariance over the free parameters, the kind of standard
# errors, and a warning that names the parameters that the data do not
# determine (their standard errors NA).  The standard
# errors come from the scaled units (a variance can leave the range of
# doubles where its standard error does not).  A single image has no
# sandwich: its covariance is the model-based one.  A sandwich that is
# numerically zero (trials that are copies of one another) gives no
# standard errors, with a warning, rather than ones that look perfect.
fit_covariance <- function(est, trials, w, units, fixed, route, dir, progress, nused) {
  ntrials <- dim(trials)[3L]
  # The library's routes take the full n by np gradient, which a search on
  # the windows did not form: it is formed here, at the estimate.
  if (route != "scores" && est$path != "dense") {
    lin <- est$linearise(est$theta, "dense")
    est$gradient <- lin$G
    est$bread <- lin$H
    est$layout <- NULL
  }
  nm <- names(est$theta)
  # the regions whose runaway windows the search held: NA, as their bound says
  held <- region_of(seq_along(nm)) %in% est$held
  if (!sym_finite(est$bread))
    tdq_fail("tdq_fit(): the gradient of the model at the estimate is not finite; no standard errors")
  bread <- to_data(est$bread, units, "bread")
  dimnames(bread) <- list(nm, nm)
  if (ntrials == 1L)
    return(c(fit_model_covariance(est, bread, units, fixed, nused, held), se_type = "model"))
  scale <- rep(sqrt(ntrials * (ntrials - 1)), ntrials)
  ws <- to_scaled(w, units, "weights")
  if (route == "scores") {
    U <- estfun_trials(est$gradient, est$layout, ws, trials, est$fitted, units, scale, est$background)
    rownames(U) <- nm
    if (!all(is.finite(U)))
      tdq_fail("tdq_fit(): the middle term of the sandwich (route \"scores\") is not finite; no standard errors")
    cv <- vcov_factor(est$bread, U, fixed, centre = interior_optimum(est), held = held)
    se_s <- sqrt(rowSums(cv$factor^2))
    noise_free <- noise_free_sandwich(centred_se(cv$factor), est$bread, fixed, cv$f, est$ssq, nused,
                                      cv$binv_diag, held)
    if (noise_free) {
      cv$factor[!fixed, ] <- NA_real_
      se_s[!fixed] <- NA_real_
      cv$rank <- NA_integer_
    }
    parts <- list(cov_factor = to_data(cv$factor, units, "theta"), scores = to_data(U, units, "scores"),
                  bread = bread)
  } else {
    G <- est$gradient
    colnames(G) <- nm
    m <- middle_library(G, w, trials, est$fitted, units, scale, route, dir, progress)
    if (!all(is.finite(m$meat_s)))
      tdq_fail(sprintf("tdq_fit(): the middle term of the sandwich (route \"%s\") is not finite; no standard errors", route))
    lead <- if (interior_optimum(est)) {
      ybar <- to_scaled(blank_left_out(as.vector(rowMeans(trials, dims = 2L)), left_out_at(ws)), units, "data")
      list(g = drop(crossprod(G, (as.vector(ybar) - est$fitted) / ws)), ntrials = ntrials)
    }
    cv <- vcov_sandwich(est$bread, m$meat_s, fixed, lead, held)
    se_s <- sqrt(pmax(diag(cv$vcov), 0))
    noise_free <- FALSE
    # The trials' scores too (np T numbers), for estfun() of the fit.
    U <- estfun_trials(G, NULL, ws, trials, est$fitted, units, scale)
    if (!is.null(cv$binv)) {
      se_c <- numeric(length(fixed))
      se_c[cv$f] <- centred_se(cv$binv %*% U[cv$f, , drop = FALSE])
      noise_free <- noise_free_sandwich(se_c, est$bread, fixed, cv$f, est$ssq, nused, cv$binv_diag, held)
    }
    if (noise_free) {
      cv$vcov[!fixed, ] <- cv$vcov[, !fixed] <- NA_real_
      se_s[!fixed] <- NA_real_
      cv$rank <- NA_integer_
    }
    vc <- to_data(cv$vcov, units, "vcov")
    meat <- m$meat
    dimnames(meat) <- dimnames(vc) <- list(nm, nm)
    parts <- list(vcov = vc, bread = bread, meat = meat, scores = to_data(U, units, "scores"))
  }
  if (length(cv$undetermined)) warn_undetermined(nm[cv$undetermined], est$theta)
  if (noise_free)
    tdq_warn(noise_free_message(ntrials), "tdq_noise_free_warning")
  list(parts = parts, se = to_data(se_s, units, "theta"), rank = cv$rank, se_type = "sandwich",
       noise_free = noise_free)
}

# ---- the library's middle term from a matrix in memory, for users ----------

tdq_meat <- function(grad, weights, rcross, rescaled = FALSE) {
  grad <- as_grad(grad)
  n <- nrow(grad)
  np <- ncol(grad)
  w <- as_weights(weights, "weights", n)
  rescaled <- as_flag(rescaled, "rescaled")
  check_int_size(as.double(n) * n, sprintf("`rcross` for the %d rows of `grad` is %d by %d", n, n, n))
  rcross <- as_real_matrix(rcross, "rcross", n, n)
  # In the caller's units wherever the library's arithmetic stays in
  # double range in them (the same bits as ever); otherwise on inputs
  # scaled by powers of two (see R/scaling.R), the middle term scaled back
  # and the rescaled matrix left in the scaled units, with its exponent.
  call <- middle_in_range(grad, w, log2_top(rcross),
                          function(G, w, e) c_inner_sandwich(G, w, times_pow2(rcross, -e), n, np))
  res <- call$value
  check_finite_result(res$meat, "the middle term")
  back <- if (call$scaled) check_scaled_back(res$meat, times_pow2(res$meat, call$back), "the middle term") else
    res$meat
  meat <- middle_matrix(back, grad)
  if (!rescaled) return(meat)
  v <- matrix(res$rcross, n, n)
  attr(v, "pow2") <- call$pow2
  list(meat = meat, rescaled = v)
}
