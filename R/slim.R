# Slim fits: a study's fits without their grid-sized arrays.
#
# A fit carries four arrays of the grid's size (the average image, the
# model, the residuals and the weights): 98 per cent of a fit of 256 by 256
# points, and all of what a worker would send back.  A study's fits keep
# everything else (estimates, covariance, bread and meat, optimiser) and
# rebuild the arrays on request: the model from the estimates, exactly as
# tdq_fit() computed it; the average and the residuals from the dataset,
# read again from its file or found again where the fit's call names it.
# Data found again are checked against a hash of the average image that
# was fitted, so that a file or a variable that has been changed since is
# an error, never silently taken for the data of the fit.  The fit
# holds no environment: saveRDS() of it saves the fit, not the study.  Nor
# does it hold the reader of its file, whose environment may hold a whole
# session: only whether it needs one; the study keeps its reader, and the
# methods that rebuild the data take one as an argument.
#
# The methods read the arrays through the accessors below, which work on
# full and slim fits alike.

is_slim <- function(fit) !is.null(fit$slim)

# The fit without its grid-sized arrays.  `source` says where its data came
# from: the dataset's name, its file (NULL for data given in memory) and
# whether a reader of the user's reads it (FALSE for readRDS).  The hash is that of the
# average image that was fitted, which is all that the data, the
# residuals and the plots are rebuilt from: a change to the trials that
# leaves it as it was changes none of them.  Weights that are the same at
# every point are kept as that one number; a matrix of them is rebuilt as
# the data are, from the fit's call, and checked against its own hash.
slim_fit <- function(fit, source) {
  w <- fit$weights
  # The points left out, packed: the data are rebuilt NA and the weights
  # Inf there, as the fit held them, before their hashes are checked.
  left_at <- if (!is.null(fit$mask)) which(!fit$mask) else integer()
  kept <- w[setdiff(seq_along(w), left_at)]
  same <- all(kept == kept[1L])
  fit$slim <- c(source, list(
    left_at = left_at,
    hash = value_hash(fit$data),
    weight = if (same) kept[1L],
    weights_hash = if (!same) value_hash(w),
    log_weights = fit_log_weights(fit)))
  fit$data <- fit$fitted <- fit$residuals <- fit$weights <- fit$mask <- NULL
  fit
}

# The points a fit used, TRUE where used, for full and slim fits alike.
fit_mask <- function(fit) {
  if (!is_slim(fit)) return(if (is.null(fit$mask)) matrix(TRUE, fit$dimx, fit$dimy) else fit$mask)
  m <- matrix(TRUE, fit$dimx, fit$dimy)
  m[fit$slim$left_at] <- FALSE
  m
}

# NA (data) or Inf (weights) at the points a slim fit left out.
slim_left_out <- function(fit, x, value) {
  x[fit$slim$left_at] <- value
  x
}

# A classed error that names the dataset whose data are needed and not at
# hand; `refit` offers update() where it could read them.
slim_stop <- function(fit, what, problem, refit = TRUE) {
  s <- fit$slim
  msg <- sprintf(paste0("the %s of dataset \"%s\" of the study are rebuilt from its data, but %s;",
                        " use fitted() and coef(), which need no data", if (refit) ", or refit it with update()"),
                 what, s$dataset, problem)
  stop(structure(class = c("tdq_data_error", "tdq_error", "error", "condition"),
                 list(message = msg, call = NULL, dataset = s$dataset)))
}

# A slim fit's file that has gone: nothing rebuilds its data, a refit
# included, until it is back or the trials are given.
slim_missing_file <- function(fit, what) {
  path <- fit$slim$path
  if (!is.null(path) && !file.exists(path))
    slim_stop(fit, what, sprintf(paste("its file '%s' no longer exists (put it back there, or give the",
                                       "trials: update(fit, trials = ...))"), path), refit = FALSE)
  invisible()
}

# The value of `expr` (from the fit's call) in `env`, checked against
# `hash` (after `norm`, which puts it in the form that was hashed).
slim_lookup <- function(fit, expr, env, hash, what, thing, norm = identity) {
  value <- tryCatch(norm(eval(expr, env)), error = function(e) e)
  if (inherits(value, "error"))
    slim_stop(fit, what, sprintf("%s `%s` cannot be found here (%s)", thing,
                                 paste(deparse(expr), collapse = " "), conditionMessage(value)))
  if (!identical(value_hash(value), hash))
    slim_stop(fit, what, sprintf("`%s` now holds other %s than the fit's (its hash differs)",
                                 paste(deparse(expr), collapse = " "), thing))
  value
}

# The reader of a slim fit's file: `reader` where the caller gives one;
# else none for readRDS(), the function that a fit of earlier versions
# kept, or the study's reader found where the fit's call names it (as
# update() finds it).
slim_reader <- function(fit, env, what, reader) {
  if (!is.null(reader)) {
    if (!is.function(reader)) tdq_stop("reader", "NULL or the function that reads the dataset's file", reader)
    return(reader)
  }
  s <- fit$slim
  if (is.function(s$reader) || !isTRUE(s$reader)) return(if (is.function(s$reader)) s$reader)
  expr <- fit$call$trials[[1L]]
  found <- tryCatch(eval(expr, env), error = function(e) e)
  if (!is.function(found))
    slim_stop(fit, what, sprintf(paste("its file '%s' is read by the study's `reader` (`%s`), which is not",
                                       "at hand here; give it as `reader`, for example",
                                       "residuals(fit, reader = study$reader)"),
                                 s$path, paste(deparse(expr), collapse = " ")))
  found
}

# The average of the trials, as tdq_fit() took it: the dataset read again
# from its file (with `reader`, see slim_reader()), or evaluated from the
# fit's call in `env` (where the method was called, as update() does),
# and checked against the hash.
fit_data <- function(fit, env = parent.frame(), what = "data", reader = NULL) {
  if (!is_slim(fit)) return(fit$data)
  s <- fit$slim
  average <- function(trials) slim_left_out(fit, rowMeans(as_trials(trials), dims = 2L), NA_real_)
  if (is.null(s$path)) return(slim_lookup(fit, fit$call$trials, env, s$hash, what, "data", average))
  slim_missing_file(fit, what)
  read_with <- slim_reader(fit, env, what, reader)
  avg <- tryCatch(average(read_dataset(s$path, read_with)), error = function(e)
    slim_stop(fit, what, sprintf("its file '%s' cannot be read (%s)", s$path, conditionMessage(e))))
  if (!identical(value_hash(avg), s$hash))
    slim_stop(fit, what, sprintf("its file '%s' holds other data than were fitted (their hash differs)", s$path))
  avg
}

# The model at the estimates, as tdq_fit() computed it: in the fit's
# scaled units, then scaled back to the data's.
fit_fitted <- function(fit) {
  if (!is_slim(fit)) return(fit$fitted)
  u <- slim_units(fit)
  bg <- fit_background(fit)
  s <- split_par(to_scaled(coef(fit), u, "theta"), bg$nb)
  m <- exact_model(s$theta, fit$dimx, fit$dimy)
  if (bg$nb) m <- m + background_value(s$b, bg)
  matrix(to_data(m, u, "data"), fit$dimx, fit$dimy)
}

# The units the fit worked in.  A slim fit of an earlier version kept only
# the power of two by which its data were scaled, which is all the model
# needs; the weights' exponent it did not keep (NA).
slim_units <- function(fit) {
  if (!is.null(fit$units)) return(fit$units)
  nb <- fit_background(fit)$nb
  units_of_exponents(log2(fit$slim$scale), NA_real_, length(coef(fit)) - nb, nb)
}

fit_residuals <- function(fit, env = parent.frame(), reader = NULL) {
  if (!is_slim(fit)) return(fit$residuals)
  fit_data(fit, env, "residuals", reader) - fit_fitted(fit)
}

fit_weights <- function(fit, env = parent.frame()) {
  if (!is_slim(fit)) return(fit$weights)
  s <- fit$slim
  if (!is.null(s$weight)) return(slim_left_out(fit, matrix(s$weight, fit$dimx, fit$dimy), Inf))
  slim_lookup(fit, fit$call$weights, env, s$weights_hash, "weights", "weights",
              function(w) slim_left_out(fit, matrix(as.double(w), fit$dimx, fit$dimy), Inf))
}

# sum_p log(w_p / T) over the points used (those left out have w_p = Inf),
# the weights' part of the log-likelihood: kept by a slim fit, so that
# logLik(), AIC() and glance() need no data.
fit_log_weights <- function(fit) {
  if (is_slim(fit)) return(fit$slim$log_weights)
  sum(log(kept_weights(as.vector(fit$weights)) / fit$ntrials))
}
