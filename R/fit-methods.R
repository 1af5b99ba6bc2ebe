# A fit's methods, all of them: first what it computes (coef, vcov, the
# sandwich's bread and meat, fitted, residuals, confint, logLik and through
# it AIC and BIC, nobs, predict, update, and tidy / glance for the generics
# package, which broom re-exports), then how it shows itself (print,
# summary, plot).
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
# W / T) independently at the n points used (those left out are not
# observations), so
#     -2 logLik = T S(theta_hat) + n log(2 pi) + sum_p log(w_p / T),
# with n observations and as many parameters as are estimated.  It serves
# to compare fits of the same data (the constant is the same for every k);
# its own curvature would give standard errors that are right only for
# white noise of exactly the variances W.

coef.tdq_fit <- function(object, ...) object$coefficients

# The covariance as an np by np matrix.  A fit by the scores route holds
# it as its factor X (V = X X', np by T): formed here, on request.
vcov.tdq_fit <- function(object, ...) {
  if (is.null(object$cov_factor)) return(object$vcov)
  V <- tcrossprod(object$cov_factor)
  dimnames(V) <- list(names(coef(object)), names(coef(object)))
  V
}

# The covariance of the parameters `idx` alone: a block of the factor's
# rows, never the whole matrix.
cov_block <- function(fit, idx) {
  if (is.null(fit$cov_factor)) return(fit$vcov[idx, idx, drop = FALSE])
  tcrossprod(fit$cov_factor[idx, , drop = FALSE])
}

# The sandwich's two parts, named as the sandwich package names them:
# bread(fit) is B = G' W^-1 G and meat(fit) the middle term
# M = G' W^-1 K W^-1 G, both np by np in the data's units, so that the
# covariance over the free parameters is B^-1 M B^-1.  Formed here, on
# request: a scores-route fit holds B sparse (non-zero only where the
# regions' windows overlap) and M as its T scores.
bread <- function(x, ...) UseMethod("bread")

meat <- function(x, ...) UseMethod("meat")

bread.tdq_fit <- function(x, ...) {
  B <- as.matrix(x$bread)
  dimnames(B) <- list(names(coef(x)), names(coef(x)))
  B
}

meat.tdq_fit <- function(x, ...) {
  if (is.null(x$scores)) return(x$meat)
  M <- meat_scores(x$scores)
  dimnames(M) <- list(names(coef(x)), names(coef(x)))
  M
}

fitted.tdq_fit <- function(object, ...) fit_fitted(object)

residuals.tdq_fit <- function(object, ...) fit_residuals(object, parent.frame())

fit_se <- function(fit) {
  se <- if (is.null(fit$cov_factor)) sqrt(pmax(diag(fit$vcov), 0)) else sqrt(rowSums(fit$cov_factor^2))
  stats::setNames(se, names(coef(fit)))
}

# The multiple of a standard error that makes a two-sided interval.
t_quantile <- function(fit, level) stats::qt(1 - (1 - level) / 2, fit$df)

confint.tdq_fit <- function(object, parm, level = 0.95, ...) {
  level <- as_level(level)
  est <- coef(object)
  parm <- if (missing(parm)) names(est) else as_parm(parm, names(est))
  q <- t_quantile(object, level)
  se <- fit_se(object)[parm]
  a <- (1 - level) / 2
  pct <- paste(format(100 * c(a, 1 - a), trim = TRUE, scientific = FALSE, digits = 3), "%")
  matrix(c(est[parm] - q * se, est[parm] + q * se), length(parm), 2L,
         dimnames = list(parm, pct))
}

logLik.tdq_fit <- function(object, ...) {
  n <- fit_nobs(object)
  ntrials <- object$ntrials
  m2ll <- ntrials * object$ssq + n * log(2 * pi) + fit_log_weights(object)
  structure(-m2ll / 2, df = sum(!object$fixed), nobs = n, class = "logLik")
}

nobs.tdq_fit <- function(object, ...) fit_nobs(object)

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
  if (!se.fit) return(fit_fitted(object))
  theta <- coef(object)
  dimx <- object$dimx
  dimy <- object$dimy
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
  list(fit = fit_fitted(object), se.fit = matrix(se, dimx, dimy), df = object$df)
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
  data.frame(nobs = fit_nobs(x), ntrials = x$ntrials, regions = length(coef(x)) %/% 6L,
             npar = as.integer(cr[["npar"]]), rank = x$rank, df = x$df,
             ssq = x$ssq, logLik = cr[["logLik"]], AIC = cr[["AIC"]], BIC = cr[["BIC"]],
             TIC = cr[["TIC"]], converged = x$optimizer$convergence == 0L,
             sandwich = x$sandwich, stringsAsFactors = FALSE)
}

# ---- how a fit shows itself ---------------------------------------------------

# Numbers to `digits` significant digits each, trailing zeros kept (they
# say how many digits there are) but not a bare trailing point; NA as "NA".
format_sig <- function(v, digits) {
  ifelse(is.na(v), "NA", sub("\\.$", "", formatC(v, digits = digits, format = "g", flag = "#")))
}

# Estimates beside their standard errors, one row per region; a fixed
# parameter shows "fixed" in place of its standard error.
est_se_table <- function(x, digits) {
  est <- x$regions
  se <- x$se
  fixed <- matrix(x$fixed, ncol = 6L, byrow = TRUE)
  num <- function(v) format_sig(v, digits)
  cells <- lapply(seq_along(est), function(j)
    ifelse(fixed[, j], sprintf("%s (fixed)", num(est[[j]])),
           sprintf("%s (%s)", num(est[[j]]), num(se[[j]]))))
  names(cells) <- names(est)
  tab <- as.data.frame(cells, stringsAsFactors = FALSE)
  rownames(tab) <- paste("region", rownames(est))
  tab
}

# Regions whose amplitude interval (t on T - 1 degrees of freedom)
# contains 0: the data do not tell them from no region at all.
doubtful_regions <- function(fit, level = 0.95) {
  amp <- grep("^amp\\.", names(coef(fit)))
  ci <- confint(fit, parm = amp, level = level)
  free <- !fit$fixed[amp]
  which(free & is.finite(ci[, 1L]) & ci[, 1L] <= 0 & ci[, 2L] >= 0)
}

flag_doubtful <- function(regions, level) {
  if (!length(regions)) return(invisible())
  cat(sprintf("\nThe %g%% amplitude interval of region%s %s contains 0: the data do not tell\n%s from no region at all (too many regions? see tdq_select()).\n",
              100 * level, if (length(regions) > 1L) "s" else "", paste(regions, collapse = ", "),
              if (length(regions) > 1L) "them" else "it"))
}

print.tdq_fit <- function(x, digits = 4, ...) {
  digits <- as_digits(digits)
  cat(sprintf("tdqS4 fit: %d region%s on a %d by %d grid, average of %d trials\n",
              nrow(x$regions), if (nrow(x$regions) == 1L) "" else "s",
              x$dimx, x$dimy, x$ntrials))
  cat(sprintf("weighted sum of squares %s; optimiser: %s\n",
              format(signif(x$ssq, digits)), x$optimizer$message))
  cat(left_out_lines(x), sep = "")
  cat("estimates (sandwich standard errors):\n")
  print(est_se_table(x, digits), right = TRUE)
  flag_doubtful(doubtful_regions(x), 0.95)
  invisible(x)
}

summary.tdq_fit <- function(object, level = 0.95, ...) {
  level <- as_level(level)
  est <- coef(object)
  se <- fit_se(object)
  ci <- confint(object, level = level)
  tab <- cbind(Estimate = est, `Std. Error` = se, lower = ci[, 1L], upper = ci[, 2L])
  fixed <- object$fixed
  structure(list(coefficients = tab, fixed = fixed, level = level, ntrials = object$ntrials,
                 df = object$df, rank = object$rank, npar = sum(!fixed),
                 doubtful = doubtful_regions(object, level),
                 dims = c(object$dimx, object$dimy), ssq = object$ssq, sandwich = object$sandwich,
                 optimizer = object$optimizer, at_bound = object$at_bound,
                 left_out = left_out_lines(object), call = object$call),
            class = "summary.tdq_fit")
}

print.summary.tdq_fit <- function(x, digits = 4, ...) {
  digits <- as_digits(digits)
  cat("Call:\n")
  print(x$call)
  cat(sprintf("\nGrid %d by %d, average of %d trials; weighted sum of squares %s\n",
              x$dims[1], x$dims[2], x$ntrials, format(signif(x$ssq, digits))))
  cat(x$left_out, sep = "")
  cat(sprintf("Optimiser: %s after %d iterations\n", x$optimizer$message, x$optimizer$iterations))
  cat(sprintf("Standard errors: sandwich, %s\n\n",
              switch(x$sandwich, scores = "middle term from the trials' scores",
                     memory = "residual cross-products in memory",
                     file = "residual cross-products in files on disk")))
  tab <- x$coefficients
  colnames(tab)[3:4] <- sprintf("%s %g%%", c("lower", "upper"), 100 * x$level)
  # Each cell to `digits` significant digits on its own: a column holds
  # centres, correlations and amplitudes of very different sizes.
  cells <- matrix(format_sig(tab, digits), nrow(tab), dimnames = dimnames(tab))
  # A fixed parameter has no standard error and no interval: one value per
  # column, so that no cell of another row or column is overwritten.
  cells[x$fixed, 2L] <- "fixed"
  cells[x$fixed, 3:4] <- ""
  cat(sprintf("Intervals: estimate +- t(%g, %d df) * standard error (T - 1 degrees of freedom)\n",
              1 - (1 - x$level) / 2, x$df))
  print(cells, quote = FALSE, right = TRUE)
  cat(sprintf("\nCovariance of the %d free parameters: rank %s", x$npar,
              if (is.na(x$rank)) "unknown (no standard errors)" else x$rank))
  if (!is.na(x$rank) && x$rank < x$npar) {
    cat(sprintf(" (singular: the middle term sums %d trials' scores, rank at most %d).\n",
                x$ntrials, x$df),
        "Single standard errors and intervals hold; joint statements about several\n",
        "parameters (confidence ellipses, joint Wald tests) cannot be made from it.\n", sep = "")
  } else {
    cat(".\n")
  }
  flag_doubtful(x$doubtful, x$level)
  if (any(x$at_bound))
    cat("\nAt a bound of the search:", paste(names(which(x$at_bound)), collapse = ", "), "\n")
  invisible(x)
}

# Points on the ellipse u' S^-1 u = r^2 about `centre`, from the
# eigenvectors of S (which stays well defined as S nears singular).
ellipse_points <- function(centre, S, r, m = 100L) {
  e <- eigen(S, symmetric = TRUE)
  a <- seq(0, 2 * pi, length.out = m)
  u <- e$vectors %*% (sqrt(pmax(e$values, 0)) * rbind(cos(a), sin(a))) * r
  list(x = centre[1L] + u[1L, ], y = centre[2L] + u[2L, ])
}

# The half-maximum ellipse of every region, and the confidence ellipse of
# every centre: the joint region of (x0, y0) at `level`, with radius^2
# 2 F(level; 2, T - 1) that tends to the chi-square's as T grows.  A centre
# whose 2 by 2 covariance block is singular has no such ellipse; the
# regions concerned are returned.
draw_ellipses <- function(x, level, col, cicol) {
  theta <- coef(x)
  k <- length(theta) %/% 6L
  singular <- integer()
  r_ci <- sqrt(2 * stats::qf(level, 2, x$df))
  for (j in seq_len(k)) {
    p <- theta[(6L * (j - 1L) + 1L):(6L * j)]
    graphics::lines(ellipse_points(p[1:2], region_cov(p), sqrt(2 * log(2))), col = col, lwd = 1.5)
    idx <- 6L * (j - 1L) + 1:2
    block <- cov_block(x, idx)
    if (!isTRUE(cov_rank(block) == 2L) || any(x$fixed[idx])) {
      singular <- c(singular, j)
      next
    }
    graphics::lines(ellipse_points(p[1:2], block, r_ci), col = cicol, lwd = 1.5)
  }
  singular
}

plot.tdq_fit <- function(x, col = grDevices::hcl.colors(64, "viridis"),
                         rescol = grDevices::hcl.colors(64, "Blue-Red 3"),
                         ellipses = TRUE, level = 0.95, main = NULL, ...) {
  ellipses <- as_flag(ellipses, "ellipses")
  level <- as_level(level)
  as_colours(col, "col")
  as_colours(rescol, "rescol")
  titles <- c(sprintf("data (average of %d trials)", x$ntrials),
              sprintf("fitted model (%d regions)", nrow(x$regions)), "residuals")
  if (!is.null(main)) titles <- rep_len(as_titles(main), 3L)
  # The arrays first: a slim fit whose data are not at hand stops before
  # any device is opened.
  data <- fit_data(x, parent.frame(), "plots")
  fitted <- fit_fitted(x)
  old <- graphics::par(mfrow = c(1, 3), mar = c(4, 4, 3, 1))
  on.exit(graphics::par(old))
  xs <- seq_len(x$dimx)
  ys <- seq_len(x$dimy)
  # The user's arguments to image() win over the panels' own.
  panel <- function(z, zlim, colours, title) {
    args <- list(x = xs, y = ys, z = z, zlim = zlim, col = colours, xlab = "x", ylab = "y",
                 main = title, asp = 1)
    do.call(graphics::image, utils::modifyList(args, list(...)))
  }
  # The points left out are NA in the data and the residuals: blank.
  zlim <- range(data, fitted, na.rm = TRUE)
  panel(data, zlim, col, titles[[1L]])
  singular <- if (ellipses) draw_ellipses(x, level, "white", "#FF4040") else integer()
  panel(fitted, zlim, col, titles[[2L]])
  graphics::points(x$regions$x0, x$regions$y0, pch = 3, col = "white")
  resid <- data - fitted
  lim <- max(abs(resid), .Machine$double.xmin, na.rm = TRUE)  # a perfect fit still plots
  panel(resid, c(-lim, lim), rescol, titles[[3L]])
  if (length(singular))
    tdq_warn(sprintf(paste("plot(): no %g%% confidence ellipse for the centre of region%s %s:",
                           "its 2 by 2 covariance block is singular (a fixed coordinate,",
                           "or too few trials for the number of parameters)"),
                     100 * level, if (length(singular) > 1L) "s" else "",
                     paste(singular, collapse = ", ")))
  invisible(x)
}
