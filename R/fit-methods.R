# A fit's methods, all of them: first what it computes (coef, vcov, the
# sandwich's parts B and M as tdq_bread() and tdq_meat_matrix(), estfun
# and bread for the sandwich package, fitted, residuals, weights, confint,
# logLik and through it AIC and BIC, nobs, predict, update, and tidy /
# glance for the generics package, which broom re-exports), then how it
# shows itself (print, summary; plot is R/plot.R's).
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
#
# A fit of one image (T = 1) has no trials to estimate a sandwich from,
# and takes the model-based covariance sigma2 B^-1 (R/model-covariance.R),
# se_type "model": independent noise with variances proportional to the
# weights, sigma2 = S / (n - p), intervals on n - p degrees of freedom.
# The weights give only relative variances there, so its likelihood is
# the profile one, sigma^2 estimated as S / n (as logLik() of nls() has
# it), and the noise level counts as a parameter:
#     -2 logLik = n (log(2 pi) + 1 + log(S / n)) + sum_p log(w_p).

coef.tdq_fit <- function(object, ...) object$coefficients

# The covariance as an np by np matrix, whatever form the fit holds it in
# (R/fit-vcov.R).
vcov.tdq_fit <- function(object, ...) fit_vcov(object)

# The sandwich's two parts as this package forms them: tdq_bread(fit) is
# B = G' W^-1 G and tdq_meat_matrix(fit) the middle term
# M = G' W^-1 K W^-1 G, both np by np in the data's units, so that the
# covariance over the free parameters is B^-1 M B^-1.  Formed here, on
# request: a scores-route fit of many regions holds B in blocks (non-zero
# only where the regions' windows overlap), and every scores-route fit
# holds M as its T scores.
tdq_bread <- function(fit) {
  fit <- as_fit(fit)
  B <- as.matrix(fit$bread)
  dimnames(B) <- list(names(coef(fit)), names(coef(fit)))
  B
}

tdq_meat_matrix <- function(fit) {
  fit <- as_fit(fit)
  if (is_model_se(fit))
    tdq_fail(paste("tdq_meat_matrix(): a fit of a single image has no middle term (its standard errors",
                   "are the model-based sigma2 B^-1); the sandwich needs at least 2 trials"))
  # The library's routes keep the middle term that the library formed.
  if (!is.null(fit$meat)) return(fit$meat)
  M <- tcrossprod(fit$scores)
  dimnames(M) <- list(names(coef(fit)), names(coef(fit)))
  M
}

# Methods for the sandwich package's generics, registered when that
# package is loaded (it is suggested, not imported), so that its
# sandwich(), meat() and vcovCL() work on a fit.  Its convention takes the
# T trials as the observations: the estimating function of trial t is
# u_t = G' W^-1 (y_t - f), and the bread the inverse of their mean
# derivative, which is B^-1 (each trial's derivative is B).  Then
#     sandwich(fit) = B^-1 (sum_t u_t u_t' / T) B^-1 / T = (T - 1) / T vcov(fit)
# and vcovCL(fit, type = "HC0", cadjust = TRUE), with one cluster per
# trial, adds the factor T / (T - 1) back: vcov(fit).

# The T by np trial scores u_t in the data's units.  A fit keeps them as
# u_t / s with s = sqrt(T (T - 1)) (the middle term is then their
# cross-product); a fixed parameter has no estimating equation, so its
# column is 0.
estfun.tdq_fit <- function(x, ...) {
  if (is_model_se(x))
    tdq_fail(paste("estfun(): a fit of a single image has no trial scores (its standard errors are the",
                   "model-based sigma2 B^-1); the sandwich needs at least 2 trials"))
  if (is.null(x$scores))
    tdq_fail(paste("estfun(): this fit was made by an earlier version of tdqS4, which kept no trial scores",
                   "on the route sandwich = \"memory\" or \"file\"; refit it with update(fit)"))
  ntrials <- x$ntrials
  U <- t(x$scores) * sqrt(ntrials * (ntrials - 1))
  U[, x$fixed] <- 0
  dimnames(U) <- list(NULL, names(coef(x)))
  U
}

# B^-1 over the free parameters, 0 in the rows and columns of the fixed
# ones, NA in those of the parameters that the data do not determine (as
# vcov() has them: B singular along them, or a region spread over the
# whole grid beside a background), and NA in all the free ones where B is
# singular even without them.  Equilibrated by its diagonal before it is
# inverted, as the covariance is.  A product of it with anything is then
# NA throughout where some parameter is undetermined: vcov() keeps the
# covariance of the determined part, which a product of the generic
# parts cannot.
bread.tdq_fit <- function(x, ...) {
  B <- x$bread
  np <- nrow(B)
  nm <- names(coef(x))
  out <- matrix(0, np, np, dimnames = list(nm, nm))
  free <- which(!x$fixed)
  if (!length(free)) return(out)
  und <- undetermined(sym_sub(B, free), region_of(free))
  if (length(x$flat_regions)) {
    nb <- length(fit_background_terms(x))
    und <- und | free %in% undetermined_params(x$flat_regions, (np - nb) %/% 6L, nb)
  }
  out[free[und], ] <- out[, free[und]] <- NA_real_
  f <- free[!und]
  if (!length(f)) return(out)
  Z <- equilibrated_solve(sym_sub(B, f), diag(length(f)), sym_diag(B)[f])
  if (is.null(Z)) {
    out[free, ] <- out[, free] <- NA_real_
    return(out)
  }
  out[f, f] <- (Z + t(Z)) / 2
  out
}

fitted.tdq_fit <- function(object, ...) fit_fitted(object)

residuals.tdq_fit <- function(object, reader = NULL, ...) fit_residuals(object, parent.frame(), reader)

# The weights as tdq_fit() took them, variances (Inf at the points left
# out); a slim fit finds a matrix of them again where its call names it.
weights.tdq_fit <- function(object, ...) fit_weights(object, parent.frame())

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
  npar <- sum(!object$fixed)
  if (is_model_se(object)) {
    m2ll <- n * (log(2 * pi) + 1 + log(object$ssq / n)) + fit_log_weights(object)
    return(structure(-m2ll / 2, df = npar + 1L, nobs = n, class = "logLik"))
  }
  ntrials <- object$ntrials
  m2ll <- ntrials * object$ssq + n * log(2 * pi) + fit_log_weights(object)
  structure(-m2ll / 2, df = npar, nobs = n, class = "logLik")
}

nobs.tdq_fit <- function(object, ...) fit_nobs(object)

# The penalty of the Takeuchi criterion, tr(T B^-1 M): T times the trace of
# the sandwich covariance times the bread.  The covariance is zero in the
# rows of fixed parameters, so they do not count, and NA in those of
# parameters the model does not depend on (a region whose amplitude went
# to 0), which count no more.  White noise of the given variances makes
# it the number of free parameters in expectation.  A single image has
# no middle term, and no TIC.
tic_penalty <- function(fit) fit$ntrials * cov_bread_trace(fit)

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
# the gradient there (cov_quadratic()), from the gradient on the regions'
# windows (each region's block, over their union).  Outside every window
# the gradient is below 1e-17 of the regions' peaks and the standard
# error 0.
predict.tdq_fit <- function(object, newdata = NULL, se.fit = FALSE, ...) {
  se.fit <- as_flag(se.fit, "se.fit")
  if (length(list(...)))
    tdq_stop("...", "empty: predict() takes newdata and se.fit")
  # points of the user's choosing (R/augment.R)
  if (!is.null(newdata)) return(predict_points(object, as_newdata(newdata), se.fit))
  if (!se.fit) return(fit_fitted(object))
  bg <- fit_background(object)
  if (bg$nb) return(predict_background(object, bg))
  theta <- coef(object)
  dimx <- object$dimx
  dimy <- object$dimy
  lay <- window_layout(theta, dimx, dimy)
  free <- which(!object$fixed)
  G <- list(blocks = window_blocks(theta, lay)$blocks, layout = lay, theta = theta)
  se <- numeric(as.double(dimx) * dimy)
  se[lay$rows] <- sqrt(pmax(cov_quadratic(object, G, free), 0))
  list(fit = fit_fitted(object), se.fit = matrix(se, dimx, dimy), df = object$df)
}

# The same with a background, whose columns reach every point: the
# covariance as a factor X (V = X X'; a V held whole, or formed from the
# bread, factored by its eigenvectors), the background's part of G X over
# the whole grid and the regions' added on their windows, a few columns of
# X at a time.
predict_background <- function(object, bg) {
  theta <- coef(object)
  k <- (length(theta) - bg$nb) %/% 6L
  reg <- seq_len(6L * k)
  lay <- window_layout(theta[reg], object$dimx, object$dimy)
  blocks <- window_blocks(theta[reg], lay)$blocks
  X <- cov_factor(object)
  X[object$fixed, ] <- 0
  rows_all <- seq_len(as.double(object$dimx) * object$dimy)
  v <- numeric(length(rows_all))
  Xb <- background_rows(rows_all, bg)
  for (first in seq(1L, ncol(X), by = 4L)) {
    cols <- first:min(ncol(X), first + 3L)
    GX <- Xb %*% X[6L * k + seq_len(bg$nb), cols, drop = FALSE]
    GX[lay$rows, ] <- GX[lay$rows, ] + window_product(blocks, lay, X[reg, cols, drop = FALSE])
    v <- v + rowSums(GX^2)
  }
  list(fit = fit_fitted(object), se.fit = matrix(sqrt(pmax(v, 0)), object$dimx, object$dimy),
       df = object$df)
}

# A change of k drops the old start, which has the old number of regions.
update.tdq_fit <- function(object, ..., evaluate = TRUE) {
  evaluate <- as_flag(evaluate, "evaluate")
  call <- stats::getCall(object)
  if (is.null(call)) tdq_stop("object", "a fit that records its call", object)
  extras <- match.call(expand.dots = FALSE)$...
  if (is_slim(object) && !("trials" %in% names(extras))) slim_missing_file(object, "trials for update()")
  if ("k" %in% names(extras) && !("start" %in% names(extras))) call$start <- NULL
  for (a in names(extras)) call[[a]] <- extras[[a]]
  if (evaluate) eval(call, parent.frame()) else call
}

tidy.tdq_fit <- function(x, conf.int = TRUE, conf.level = 0.95, units = c("grid", "world"), ...) {
  conf.int <- as_flag(conf.int, "conf.int")
  conf.level <- as_level(conf.level, "conf.level")
  units <- as_units(units)
  out <- if (units == "world") world_table(x, conf.level) else grid_table(x, conf.level)
  if (!conf.int) out$conf.low <- out$conf.high <- NULL
  attr(out, "fixed") <- NULL
  out$se_type <- fit_se_type(x)
  # a fit renumbered by tdq_match(): the reference row of each region
  if (!is.null(x$match)) out <- cbind(out[1L], reference = x$match[out$region], out[-1L])
  out
}

# The estimates, standard errors and t intervals, a row per parameter, in
# the grid's units.
grid_table <- function(x, level) {
  est <- coef(x)
  k <- length(est) %/% 6L
  # A background's terms are the fit's own, of no region.
  terms <- fit_background_terms(x)
  ci <- confint(x, level = level)
  data.frame(region = c(rep(seq_len(k), each = 6L), rep(NA_integer_, length(terms))),
             term = c(rep(.tdq_fields, k), terms),
             estimate = unname(est), std.error = unname(fit_se(x)),
             conf.low = unname(ci[, 1L]), conf.high = unname(ci[, 2L]), stringsAsFactors = FALSE)
}

# The same in the world's units (R/world.R): each region's centre as the
# map's coordinates, its widths in the map's lengths, with a column of
# units; `fixed` is TRUE where the world value rests on fixed parameters
# only.  A background stays in the data's units, its slopes per grid
# unit.
world_table <- function(x, level) {
  map <- fit_world_map(x)
  theta <- coef(x)
  q <- t_quantile(x, level)
  rows <- lapply(seq_len(length(theta) %/% 6L), function(j) {
    idx <- (6L * (j - 1L) + 1L):(6L * j)
    w <- region_world(map, theta[idx], cov_block(x, idx))
    f <- x$fixed[idx]
    data.frame(region = j, term = w$term, estimate = w$estimate, std.error = w$se,
               conf.low = w$estimate - q * w$se, conf.high = w$estimate + q * w$se, unit = w$unit,
               fixed = c(rep(all(f[1:2]), length(w$term) - 4L), f[3:6]), stringsAsFactors = FALSE)
  })
  terms <- fit_background_terms(x)
  if (length(terms)) {
    est <- coef(x)[terms]
    se <- fit_se(x)[terms]
    rows <- c(rows, list(data.frame(region = NA_integer_, term = terms, estimate = unname(est),
                                    std.error = unname(se), conf.low = unname(est - q * se),
                                    conf.high = unname(est + q * se),
                                    unit = ifelse(terms == "b0", "", "per grid unit"),
                                    fixed = FALSE, stringsAsFactors = FALSE)))
  }
  out <- do.call(rbind, rows)
  rownames(out) <- NULL
  fixed <- out$fixed
  out$fixed <- NULL
  structure(out, fixed = fixed)
}

# "sandwich" or "model", for fits made before there was a choice too.
fit_se_type <- function(fit) if (is_model_se(fit)) "model" else "sandwich"

trials_words <- function(ntrials) if (ntrials == 1L) "one image" else sprintf("average of %d trials", ntrials)

# What a fit's standard errors are and what they assume, in words.
se_words <- function(fit) {
  if (is_model_se(fit))
    return(paste("model-based standard errors of one image, which assume independent noise",
                 "with variances proportional to the weights"))
  "sandwich standard errors, from the trials' spread about the fit"
}

glance.tdq_fit <- function(x, ...) {
  cr <- fit_criteria(x)
  data.frame(nobs = fit_nobs(x), ntrials = x$ntrials, regions = length(coef(x)) %/% 6L,
             npar = as.integer(cr[["npar"]]), rank = x$rank, df = x$df,
             ssq = x$ssq, logLik = cr[["logLik"]], AIC = cr[["AIC"]], BIC = cr[["BIC"]],
             TIC = cr[["TIC"]], converged = x$optimizer$convergence == 0L,
             sandwich = x$sandwich, se_type = fit_se_type(x), stringsAsFactors = FALSE)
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
  fixed <- matrix(x$fixed[seq_len(6L * nrow(est))], ncol = 6L, byrow = TRUE)
  num <- function(v) format_sig(v, digits)
  cells <- lapply(seq_along(est), function(j)
    ifelse(fixed[, j], sprintf("%s (fixed)", num(est[[j]])),
           sprintf("%s (%s)", num(est[[j]]), num(se[[j]]))))
  names(cells) <- names(est)
  tab <- as.data.frame(cells, stringsAsFactors = FALSE)
  rownames(tab) <- paste("region", rownames(est))
  if (!is.null(x$match))
    rownames(tab) <- paste(rownames(tab), ifelse(is.na(x$match), "(unmatched)", sprintf("(reference %d)", x$match)))
  tab
}

# Regions whose amplitude interval (t on the fit's degrees of freedom)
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
  cat(sprintf("tdqS4 fit: %d region%s on a %d by %d grid, %s\n",
              nrow(x$regions), if (nrow(x$regions) == 1L) "" else "s",
              x$dimx, x$dimy, trials_words(x$ntrials)))
  cat(sprintf("weighted sum of squares %s; optimiser: %s\n",
              format(signif(x$ssq, digits)), x$optimizer$message))
  cat(left_out_lines(x), sep = "")
  cat(strwrap(sprintf("estimates (%s):", se_words(x)), width = 80), sep = "\n")
  print(est_se_table(x, digits), right = TRUE)
  show_background(x, digits)
  flag_doubtful(doubtful_regions(x), 0.95)
  invisible(x)
}

# The background's terms of a fit (none for fits without one, and for fits
# made before there were backgrounds).
fit_background_terms <- function(fit) {
  type <- if (is.null(fit$background)) "none" else fit$background
  .tdq_background_terms[[type]]
}

# What a background's terms are, in words.
background_words <- function(bg) {
  if (bg$nb == 1L) return("a constant b0 under the regions")
  sprintf(paste("a plane under the regions, b0 its level at the grid's centre (x = %g, y = %g),",
                "bx and by its slopes per grid unit"), bg$xc, bg$yc)
}

# One line for the background, each term with its standard error, the
# plane's slopes per grid unit about the grid's centre.
show_background <- function(x, digits) {
  terms <- fit_background_terms(x)
  if (!length(terms)) return(invisible())
  est <- coef(x)[terms]
  se <- fit_se(x)[terms]
  bg <- fit_background(x)
  cat(sprintf("background (%s%s): %s\n", x$background,
              if (length(terms) > 1L) sprintf(", slopes about the centre x = %g, y = %g", bg$xc, bg$yc) else "",
              paste(sprintf("%s = %s (%s)", terms, format_sig(est, digits), format_sig(se, digits)),
                    collapse = ", ")))
  if (length(x$flat_regions))
    cat(sprintf("region%s %s spread%s over the whole grid: nearly a constant beside the background\n",
                if (length(x$flat_regions) > 1L) "s" else "", paste(x$flat_regions, collapse = ", "),
                if (length(x$flat_regions) > 1L) "" else "s"))
  invisible()
}

summary.tdq_fit <- function(object, level = 0.95, units = c("grid", "world"), ...) {
  level <- as_level(level)
  units <- as_units(units)
  fixed <- object$fixed
  if (units == "world") {
    w <- world_table(object, level)
    tab <- cbind(Estimate = w$estimate, `Std. Error` = w$std.error, lower = w$conf.low, upper = w$conf.high)
    rownames(tab) <- ifelse(is.na(w$region), w$term, paste(w$term, w$region, sep = "."))
    world <- unique(w[nzchar(w$unit), c("term", "unit")])
    shown_fixed <- attr(w, "fixed")
  } else {
    est <- coef(object)
    ci <- confint(object, level = level)
    tab <- cbind(Estimate = est, `Std. Error` = fit_se(object), lower = ci[, 1L], upper = ci[, 2L])
    world <- NULL
    shown_fixed <- fixed
  }
  structure(list(coefficients = tab, fixed = shown_fixed, level = level, ntrials = object$ntrials,
                 df = object$df, rank = object$rank, npar = sum(!fixed),
                 doubtful = doubtful_regions(object, level),
                 dims = c(object$dimx, object$dimy), ssq = object$ssq, sandwich = object$sandwich,
                 se_type = fit_se_type(object),
                 sigma = if (is.null(object$sigma2)) NA_real_ else sqrt(object$sigma2),
                 noise_free = isTRUE(object$noise_free),
                 optimizer = object$optimizer, at_bound = object$at_bound,
                 left_out = left_out_lines(object), call = object$call, world = world,
                 background = fit_background(object)),
            class = "summary.tdq_fit")
}

# A call as it reads: values that a caller spliced into it (a start table,
# a weights matrix, through do.call() or a study) shown by what they are,
# not printed out number by number.
readable_call <- function(call) {
  if (is.null(call)) return(call)
  # do.call(tdq_fit, ...) puts the function itself in the call
  if (is.function(call[[1L]])) call[[1L]] <- quote(tdq_fit)
  for (i in seq_along(call)[-1L]) {
    a <- call[[i]]
    if (!is.null(a) && !is.name(a) && !is.call(a) && !(is.atomic(a) && length(a) <= 3L))
      call[[i]] <- as.name(sprintf("<%s>", describe(a)))
  }
  call
}

print.summary.tdq_fit <- function(x, digits = 4, ...) {
  digits <- as_digits(digits)
  cat("Call:\n")
  # the placeholders without the backticks that mark them as names
  cat(gsub("`(<[^`]*>)`", "\\1", deparse(readable_call(x$call), width.cutoff = 80L)), sep = "\n")
  cat(sprintf("\nGrid %d by %d, %s; weighted sum of squares %s\n",
              x$dims[1], x$dims[2], trials_words(x$ntrials), format(signif(x$ssq, digits))))
  cat(x$left_out, sep = "")
  cat(sprintf("Optimiser: %s after %d iterations\n", x$optimizer$message, x$optimizer$iterations))
  if (identical(x$se_type, "model")) {
    cat(sprintf(paste0("Standard errors: model-based, sigma2 * B^-1 with sigma2 = S / (n - p) = %s\n",
                       "(one image has no spread of trials: they assume independent noise with variances\n",
                       "proportional to the weights)\n\n"), format_sig(x$sigma^2, digits)))
  } else {
    cat(sprintf("Standard errors: sandwich, %s\n\n",
                switch(x$sandwich, scores = "middle term from the trials' scores",
                       memory = "residual cross-products in memory",
                       file = "residual cross-products in files on disk")))
  }
  if (x$noise_free)
    cat("No standard errors: the trials' spread about the fit is numerically zero (copies of one image?).\n\n")
  tab <- x$coefficients
  colnames(tab)[3:4] <- sprintf("%s %g%%", c("lower", "upper"), 100 * x$level)
  # Each cell to `digits` significant digits on its own: a column holds
  # centres, correlations and amplitudes of very different sizes.
  cells <- matrix(format_sig(tab, digits), nrow(tab), dimnames = dimnames(tab))
  # A fixed parameter has no standard error and no interval: one value per
  # column, so that no cell of another row or column is overwritten.
  cells[x$fixed, 2L] <- "fixed"
  cells[x$fixed, 3:4] <- ""
  cat(sprintf("Intervals: estimate +- t(%g, %d df) * standard error (%s degrees of freedom)\n",
              1 - (1 - x$level) / 2, x$df, if (identical(x$se_type, "model")) "n - p" else "T - 1"))
  print(cells, quote = FALSE, right = TRUE)
  if (isTRUE(x$background$nb > 0L))
    cat(sprintf("Background: %s\n", background_words(x$background)))
  if (!is.null(x$world))
    cat(sprintf("World units: %s\n", paste(sprintf("%s in %s", x$world$term, x$world$unit), collapse = ", ")))
  cat(sprintf("\nCovariance of the %d free parameters: rank %s", x$npar,
              if (is.na(x$rank)) "unknown (no standard errors)" else x$rank))
  if (!is.na(x$rank) && x$rank < x$npar && !identical(x$se_type, "model")) {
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

# ---- the methods' arguments -------------------------------------------------

# Parameters of a fit whose names are `names`, by name or position: their
# names.
as_parm <- function(parm, names) {
  if (is.character(parm)) {
    if (length(setdiff(parm, names)) || !length(parm))
      tdq_stop("parm", sprintf("parameter names of the fit (such as %s)", names[1L]), parm)
    return(parm)
  }
  if (is_real(parm) && length(parm) && all(is.finite(parm)) && all(parm == round(parm)) &&
      all(parm >= 1 & parm <= length(names)))
    return(names[parm])
  tdq_stop("parm", sprintf("parameter names or positions from 1 to %d", length(names)), parm)
}
