# The generics R users call on any model: confint, logLik (and through it
# AIC and BIC), nobs, predict, update, and tidy / glance for the generics
# package (which broom re-exports).
#
# Inference.  The standard errors are the sandwich's: the trials' own
# spread about the fit says how variable the estimate is, whatever the
# weights and however the noise is correlated between points.  The middle
# term is a sum of T score outer products that sum to zero at an interior
# optimum, so it is estimated with T - 1 degrees of freedom (and its rank
# is at most T - 1); the intervals use the t quantile on T - 1 degrees of
# freedom, which keeps their coverage near nominal at T = 5 where the
# normal quantile falls well short.
#
# The working likelihood is that of the averaged image: ybar ~ N(f(theta),
# W / T) independently at the n points, so
#     -2 logLik = T S(theta_hat) + n log(2 pi) + sum_p log(w_p / T),
# with n observations and as many parameters as are estimated.  It serves
# to compare fits of the same data (the constant is the same for every k);
# its own curvature would give standard errors that are right only for
# white noise of exactly the variances W.

or_else <- function(x, y) if (is.null(x)) y else x

# The fields every fit has, with the values they take for a fit made
# before fixed parameters and the covariance's rank were stored.
fit_fixed <- function(fit) {
  theta <- coef(fit)
  f <- or_else(fit[["fixed"]], rep(FALSE, length(theta)))
  stats::setNames(as.logical(f), names(theta))
}

fit_df <- function(fit) or_else(fit[["df"]], fit$ntrials - 1L)

fit_n <- function(fit) or_else(fit[["n"]], length(fit$data))

fit_se <- function(fit) {
  se <- sqrt(pmax(diag(fit$vcov), 0))
  stats::setNames(se, names(coef(fit)))
}

fit_rank <- function(fit) {
  free <- !fit_fixed(fit)
  or_else(fit[["rank"]], cov_rank(fit$vcov[free, free, drop = FALSE]))
}

# Numerical rank of a covariance matrix, scaled to unit diagonal first so
# that centres, correlations and amplitudes count alike: the eigenvalues
# of the correlation matrix above 1e-10 of the largest.  NA when the
# matrix holds anything non-finite.
cov_rank <- function(V) {
  if (!length(V)) return(0L)
  if (!all(is.finite(V))) return(NA_integer_)
  d <- diag(V)
  keep <- d > 0
  if (!any(keep)) return(0L)
  s <- sqrt(d[keep])
  C <- V[keep, keep, drop = FALSE] / outer(s, s)
  ev <- eigen(C, symmetric = TRUE, only.values = TRUE)$values
  sum(ev > 1e-10 * max(ev))
}

as_level <- function(level, arg = "level") {
  if (!is_real(level) || length(level) != 1L || !is.finite(level) || level <= 0 || level >= 1)
    tdq_stop(arg, "a single number strictly between 0 and 1", level)
  as.double(level)
}

# The multiple of a standard error that makes a two-sided interval.
t_quantile <- function(fit, level) stats::qt(1 - (1 - level) / 2, fit_df(fit))

confint.tdq_fit <- function(object, parm, level = 0.95, ...) {
  level <- as_level(level)
  est <- coef(object)
  if (missing(parm)) {
    parm <- names(est)
  } else if (is.character(parm)) {
    bad <- setdiff(parm, names(est))
    if (length(bad) || !length(parm))
      tdq_stop("parm", sprintf("parameter names of the fit (such as %s)", names(est)[1L]), parm)
  } else if (is_real(parm) && length(parm) && all(parm == round(parm)) &&
             all(parm >= 1 & parm <= length(est))) {
    parm <- names(est)[parm]
  } else {
    tdq_stop("parm", sprintf("parameter names or positions from 1 to %d", length(est)), parm)
  }
  q <- t_quantile(object, level)
  se <- fit_se(object)[parm]
  a <- (1 - level) / 2
  pct <- paste(format(100 * c(a, 1 - a), trim = TRUE, scientific = FALSE, digits = 3), "%")
  matrix(c(est[parm] - q * se, est[parm] + q * se), length(parm), 2L,
         dimnames = list(parm, pct))
}

logLik.tdq_fit <- function(object, ...) {
  n <- fit_n(object)
  ntrials <- object$ntrials
  m2ll <- ntrials * object$ssq + n * log(2 * pi) + sum(log(as.vector(object$weights) / ntrials))
  structure(-m2ll / 2, df = sum(!fit_fixed(object)), nobs = n, class = "logLik")
}

nobs.tdq_fit <- function(object, ...) fit_n(object)

# The penalty of the Takeuchi criterion, tr(T B^-1 M): T times the trace of
# the sandwich covariance times the bread.  The covariance is zero in the
# rows of fixed parameters, so they do not count.  White noise of the
# given variances makes it the number of free parameters in expectation.
tic_penalty <- function(fit) {
  v <- fit$vcov
  if (!all(is.finite(v))) return(NA_real_)
  fit$ntrials * sum(v * fit$bread)
}

# The three criteria from the one likelihood.
fit_criteria <- function(fit) {
  ll <- logLik(fit)
  npar <- attr(ll, "df")
  m2ll <- -2 * as.numeric(ll)
  pen <- tic_penalty(fit)
  c(logLik = as.numeric(ll), npar = npar, AIC = m2ll + 2 * npar,
    BIC = m2ll + log(attr(ll, "nobs")) * npar, TIC = m2ll + 2 * pen, penalty = pen)
}

predict.tdq_fit <- function(object, se.fit = FALSE, ...) {
  se.fit <- as_flag(se.fit, "se.fit")
  if (!se.fit) return(object$fitted)
  theta <- coef(object)
  dimx <- nrow(object$data)
  dimy <- ncol(object$data)
  n <- dimx * dimy
  free <- which(!fit_fixed(object))
  G <- matrix(c_fderiv(theta, dimx, dimy), n, length(theta))
  V <- object$vcov[free, free, drop = FALSE]
  # diag(G V G') a block of rows at a time: n values, never n by n, and
  # no temporaries the size of G.
  var <- numeric(n)
  for (first in seq(1L, n, by = 16384L)) {
    rows <- first:min(n, first + 16383L)
    Gb <- G[rows, free, drop = FALSE]
    var[rows] <- rowSums((Gb %*% V) * Gb)
  }
  list(fit = object$fitted, se.fit = matrix(sqrt(pmax(var, 0)), dimx, dimy),
       df = fit_df(object))
}

# A change of k drops the old start, which has the old number of regions.
update.tdq_fit <- function(object, ..., evaluate = TRUE) {
  evaluate <- as_flag(evaluate, "evaluate")
  call <- stats::getCall(object)
  if (is.null(call)) tdq_stop("object", "a fit that records its call", object)
  extras <- match.call(expand.dots = FALSE)$...
  if ("k" %in% names(extras) && !("start" %in% names(extras))) call$start <- NULL
  for (a in names(extras)) call[[a]] <- extras[[a]]
  if (evaluate) eval(call, parent.frame()) else call
}

tidy.tdq_fit <- function(x, conf.int = TRUE, conf.level = 0.95, ...) {
  conf.int <- as_flag(conf.int, "conf.int")
  conf.level <- as_level(conf.level, "conf.level")
  est <- coef(x)
  k <- length(est) %/% 6L
  out <- data.frame(region = rep(seq_len(k), each = 6L), term = rep(.tdq_fields, k),
                    estimate = unname(est), std.error = unname(fit_se(x)),
                    stringsAsFactors = FALSE)
  if (conf.int) {
    ci <- confint(x, level = conf.level)
    out$conf.low <- unname(ci[, 1L])
    out$conf.high <- unname(ci[, 2L])
  }
  out
}

glance.tdq_fit <- function(x, ...) {
  cr <- fit_criteria(x)
  data.frame(nobs = fit_n(x), ntrials = x$ntrials, regions = length(coef(x)) %/% 6L,
             npar = as.integer(cr[["npar"]]), rank = fit_rank(x), df = fit_df(x),
             ssq = x$ssq, logLik = cr[["logLik"]], AIC = cr[["AIC"]], BIC = cr[["BIC"]],
             TIC = cr[["TIC"]], converged = x$optimizer$convergence == 0L,
             sandwich = x$sandwich, stringsAsFactors = FALSE)
}
