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
# normal quantile falls well short (94 against 87 per cent for nominal 95
# in simulations of three regions on 32 by 32 grids).
#
# The working likelihood is that of the averaged image: ybar ~ N(f(theta),
# W / T) independently at the n points, so
#     -2 logLik = T S(theta_hat) + n log(2 pi) + sum_p log(w_p / T),
# with n observations and as many parameters as are estimated.  It serves
# to compare fits of the same data (the constant is the same for every k);
# its own curvature would give standard errors that are right only for
# white noise of exactly the variances W.

fit_se <- function(fit) {
  se <- if (is.null(fit$cov_factor)) sqrt(pmax(diag(fit$vcov), 0)) else sqrt(rowSums(fit$cov_factor^2))
  stats::setNames(se, names(coef(fit)))
}

# The multiple of a standard error that makes a two-sided interval.
t_quantile <- function(fit, level) stats::qt(1 - (1 - level) / 2, fit$df)

confint.tdq_fit <- function(object, parm, level = 0.95, ...) {
  level <- as_level(level)
  est <- coef(object)
  if (missing(parm)) {
    parm <- names(est)
  } else if (is.character(parm)) {
    bad <- setdiff(parm, names(est))
    if (length(bad) || !length(parm))
      tdq_stop("parm", sprintf("parameter names of the fit (such as %s)", names(est)[1L]), parm)
  } else if (is_real(parm) && length(parm) && all(is.finite(parm)) && all(parm == round(parm)) &&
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
  n <- object$n
  ntrials <- object$ntrials
  m2ll <- ntrials * object$ssq + n * log(2 * pi) + sum(log(as.vector(object$weights) / ntrials))
  structure(-m2ll / 2, df = sum(!object$fixed), nobs = n, class = "logLik")
}

nobs.tdq_fit <- function(object, ...) object$n

# The penalty of the Takeuchi criterion, tr(T B^-1 M): T times the trace of
# the sandwich covariance times the bread.  The covariance is zero in the
# rows of fixed parameters, so they do not count, and NA in those of
# parameters the model does not depend on (a region whose amplitude went
# to 0), which count no more.  White noise of the given variances makes
# it the number of free parameters in expectation.  From the factor
# V = X X' it is T sum(X * (B X)) over the rows that have a covariance:
# np T numbers and one product with the sparse B, never np by np.
tic_penalty <- function(fit) {
  X <- fit$cov_factor
  if (is.null(X)) {
    v <- fit$vcov
    ok <- is.finite(diag(v))
    if (!any(ok) || !all(is.finite(v[ok, ok]))) return(NA_real_)
    return(fit$ntrials * sum(v[ok, ok] * fit$bread[ok, ok]))
  }
  ok <- rowSums(!is.finite(X)) == 0L
  if (!any(ok)) return(NA_real_)
  Xo <- X[ok, , drop = FALSE]
  fit$ntrials * sum(Xo * sym_mult(sym_sub(fit$bread, ok), Xo))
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

# The standard error of the model at each point, sqrt(g_p' V g_p) with g_p
# the gradient there, from the gradient on the regions' windows (sparse,
# over their union): with V = X X' it is the root of the row sums of
# (G X)^2, a few trials' columns at a time; with a dense V (the library's
# routes) the row sums of (G V) * G, a block of rows at a time.  Outside
# every window the gradient is below 1e-17 of the regions' peaks and the
# standard error 0.
predict.tdq_fit <- function(object, se.fit = FALSE, ...) {
  se.fit <- as_flag(se.fit, "se.fit")
  if (length(list(...)))
    tdq_stop("...", "empty: the model is predicted on the fit's own grid (no newdata)")
  if (!se.fit) return(object$fitted)
  theta <- coef(object)
  dimx <- nrow(object$data)
  dimy <- ncol(object$data)
  lay <- window_layout(theta, dimx, dimy)
  free <- which(!object$fixed)
  G <- window_gradient(theta, lay)[, free, drop = FALSE]
  m <- nrow(G)
  v <- numeric(m)
  if (is.null(object$cov_factor)) {
    V <- object$vcov[free, free, drop = FALSE]
    for (first in seq(1L, m, by = 16384L)) {
      rows <- first:min(m, first + 16383L)
      Gb <- G[rows, , drop = FALSE]
      v[rows] <- rowSums(as.matrix(Gb %*% V) * as.matrix(Gb))
    }
  } else {
    X <- object$cov_factor[free, , drop = FALSE]
    for (first in seq(1L, ncol(X), by = 4L)) {
      cols <- first:min(ncol(X), first + 3L)
      v <- v + rowSums(as.matrix(G %*% X[, cols, drop = FALSE])^2)
    }
  }
  se <- numeric(as.double(dimx) * dimy)
  se[lay$rows] <- sqrt(pmax(v, 0))
  list(fit = object$fitted, se.fit = matrix(se, dimx, dimy), df = object$df)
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
  data.frame(nobs = x$n, ntrials = x$ntrials, regions = length(coef(x)) %/% 6L,
             npar = as.integer(cr[["npar"]]), rank = x$rank, df = x$df,
             ssq = x$ssq, logLik = cr[["logLik"]], AIC = cr[["AIC"]], BIC = cr[["BIC"]],
             TIC = cr[["TIC"]], converged = x$optimizer$convergence == 0L,
             sandwich = x$sandwich, stringsAsFactors = FALSE)
}
