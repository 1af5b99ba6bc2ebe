# The model-based covariance sigma2 B^-1, and what it is used for: the
# standard errors of a fit of one image, and the yardstick by which a
# sandwich estimated from trials that carry no noise is recognised.
#
# One image carries no information about its own noise: the sandwich's
# middle term sums the trials' scores about their mean, and a single
# trial's score is zero at the optimum.  Its standard errors can only
# come from a model of the noise, the one that least squares assumes:
# independent points with variances sigma^2 w_p, proportional to the
# weights, with sigma^2 estimated from the fit as
#     sigma2 = S / (n_used - p),
# S the weighted sum of squares at the estimate, n_used the points that
# count and p the free parameters, so that the covariance is
#     Var(theta_hat) ~ sigma2 B^-1,   B = G' W^-1 G,
# as nls() reports it, its intervals on n_used - p degrees of freedom.
#
# B is equilibrated by its diagonal before anything is solved with it
# (see vcov_sandwich()), and on the regions' windows it stays in blocks:
# the standard errors need only the diagonal of B^-1, which comes from
# each group's factor (a sparse one a block of columns at a time), never
# as the dense np by np inverse.

# The residual variance per unit weight, S / (n_used - p): NA where the
# fit has no points to spare.
model_sigma2 <- function(ssq, nused, p) if (nused > p) ssq / (nused - p) else NA_real_

# The bread over the free parameters that the data determine,
# equilibrated and factorised: list(f, the positions of those parameters;
# s, the square roots of B's diagonal there; chol, the Cholesky factor of
# C = B[f, f] / (s s'), dense (upper triangular, as chol() gives it),
# sparse, or in blocks (blocks_factor()); none, the free parameters that
# the data do not determine, as undetermined() finds them for the
# sandwich, and those marked `held`, which are set aside first as the
# sandwich sets them aside).  chol is NULL where C is not positive
# definite even so.
bread_factor <- function(bread, fixed, held = logical(length(fixed))) {
  free <- which(!fixed)
  und <- held[free]
  if (any(!und)) und[!und] <- undetermined(sym_sub(bread, free[!und]), region_of(free[!und]))
  f <- free[!und]
  s <- sqrt(sym_diag(bread)[f])
  C <- if (length(f)) sym_scale(sym_sub(bread, f), 1 / s)
  R <- if (is.null(C)) NULL else if (is_blocks(C)) blocks_factor(C) else block_chol(C)
  list(f = f, s = s, chol = R, none = free[und])
}

# C^-1 R for the factor of bread_factor().
factor_solve <- function(bf, R) {
  if (inherits(bf$chol, "tdq_blocks_factor")) return(blocks_factor_solve(bf$chol, R))
  chol_solve(bf$chol, R)
}

# diag(C^-1) for the factor of bread_factor(), never as the dense inverse
# of a sparse C (chol_inverse_diag(), blocks_inverse_diag()).
factor_inverse_diag <- function(bf) {
  if (inherits(bf$chol, "tdq_blocks_factor")) return(blocks_inverse_diag(bf$chol))
  chol_inverse_diag(bf$chol, length(bf$f))
}

# The model-based covariance of a fit from its search (`est`, scaled
# units), for `nused` points: the standard errors sqrt(sigma2 (B^-1)_jj)
# in the data's units (0 for fixed parameters, NA for those that the data
# do not determine, all NA where B is singular or no points are to
# spare), the rank, and the parts the fit keeps: the bread and sigma2 in
# the data's units, from which vcov() forms the covariance on request.
# `held` as for the sandwich (the regions whose runaway windows the
# search held), NA without a warning of their own.
fit_model_covariance <- function(est, bread, units, fixed, nused, held) {
  np <- length(fixed)
  p <- sum(!fixed)
  sigma2_s <- model_sigma2(est$ssq, nused, p)
  se_s <- numeric(np)
  bf <- bread_factor(est$bread, fixed, held)
  se_s[bf$none] <- NA_real_
  rank <- length(bf$f)
  if (length(bf$f) && (is.null(bf$chol) || is.na(sigma2_s))) {
    se_s[bf$f] <- NA_real_
    rank <- NA_integer_
  } else if (length(bf$f)) {
    se_s[bf$f] <- sqrt(sigma2_s * factor_inverse_diag(bf)) / bf$s
  }
  if (is.na(sigma2_s)) {
    tdq_warn(sprintf(paste("tdq_fit(): %d points for %d free parameters leave no degrees of freedom",
                           "for the noise level of a single image; no standard errors"), nused, p))
  } else if (length(bf$f) && is.null(bf$chol)) {
    tdq_warn("tdq_fit(): the bread G'W^-1 G is singular; no standard errors")
  }
  und <- setdiff(bf$none, which(held))
  if (length(und)) warn_undetermined(names(est$theta)[und], est$theta)
  list(parts = list(bread = bread, sigma2 = to_data(sigma2_s, units, "ssq")),
       se = to_data(se_s, units, "theta"), rank = rank)
}

# Whether a sandwich is numerically zero against the model-based
# covariance of the same fit: for every free parameter that the data
# determine (`f`), a sandwich variance not above 1e-12 of sigma2 (B^-1)_jj
# ("not above", so that trials identical to an exact model, where both
# are 0, count too).  Both scale alike with the data and with the
# weights, so the test does not depend on their units.  Trials that are
# copies of one image give such a middle term, whose standard errors
# would look like a perfect measurement.
#
# The sandwich's standard errors here (`se_c`, scaled units) are those of
# the scores centred on their mean, the trials' deviations from their
# average: the same middle term at the exact optimum, but the search
# stops near it, and what is left of its gradient adds to every trial's
# score alike, a floor of about 1e-10 of the model-based variance that
# would hide the copies.  `binv` holds (B^-1)_jj for the first of `f`,
# as the caller has them: only where all of those are below the line are
# the others formed, so that a fit with noise in its trials pays one
# solve.  `held` as for bread_factor().
noise_free_sandwich <- function(se_c, bread, fixed, f, ssq_s, nused, binv, held) {
  if (!length(f) || !length(binv) || anyNA(binv)) return(FALSE)
  sigma2_s <- model_sigma2(ssq_s, nused, sum(!fixed))
  if (is.na(sigma2_s)) return(FALSE)
  tiny <- function(j, b) all(se_c[j]^2 <= 1e-12 * sigma2_s * b)
  known <- f[seq_along(binv)]
  if (!tiny(known, binv)) return(FALSE)
  if (length(known) == length(f)) return(TRUE)
  bf <- bread_factor(bread, fixed, held)
  !is.null(bf$chol) && tiny(bf$f, factor_inverse_diag(bf) / bf$s^2)
}

# The standard errors of the covariance factor X (V = X X', a column per
# trial) with its columns centred on their mean.
centred_se <- function(X) sqrt(rowSums((X - rowMeans(X))^2))

noise_free_message <- function(ntrials)
  sprintf(paste("tdq_fit(): the %d trials' spread about the fit is numerically zero (for every free",
                "parameter the sandwich variance is below 1e-12 of its model-based one): they carry no",
                "noise information, as copies of one image do; no standard errors"), ntrials)
