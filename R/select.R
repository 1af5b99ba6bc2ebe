# How many regions: fit each k and compare the fits, by default by their
# error on held-out trials (R/select-heldout.R), with information criteria
# beside.
#
# The noise in images is correlated between neighbouring points, so the
# working likelihood (independent points, variances W / T) takes every
# point for independent evidence and its criteria, AIC and BIC, keep
# adding regions.  The Takeuchi criterion
#     TIC = -2 logLik + 2 tr(T B^-1 M)
# replaces AIC's parameter count by the trace of the sandwich's correction
# (B the bread, M the meat, estimated from the trials): the same count in
# expectation when the working likelihood is right, and larger by as much
# as the correlation inflates the variance when it is not.  Its penalty
# is itself estimated from the trials, and varies from dataset to dataset
# as much as the differences it must decide; held-out trials measure
# directly what it estimates, and choose by default.
#
# Each k is fitted twice, keeping the better (smaller weighted sum of
# squares): from tdq_start()'s regions for that k, and from the regions of
# the fit with the next smaller k plus new peaks found in its residual
# image.  The second start keeps what the smaller fit already resolved,
# which the peaks of the smoothed image miss when regions overlap.

.tdq_criteria <- c("heldout", "TIC", "AIC", "BIC")

# Every k in turn fitted to `trials` from both starts, the better kept: a
# list of the fits (NULL where none was made), the error of each k without
# one, the kept fit's warnings (their messages, and the conditions), which
# start gave it and that start itself (NULL for tdq_start()'s).  `tick` is called
# after each fit.  With `first_fatal`, the first k's failure is raised: on
# all trials it is the user's to see (a bad argument, or data no fit can
# use).
fit_ladder <- function(trials, ks, weights, fit_args, tick, first_fatal) {
  fits <- vector("list", length(ks))
  names(fits) <- ks
  errors <- warnings <- conditions <- starts <- fits
  from <- rep(NA_character_, length(ks))
  for (i in seq_along(ks)) {
    kk <- ks[i]
    a <- run_select_fit(c(list(trials = trials, k = kk, weights = weights, start = NULL), fit_args))
    if (first_fatal && i == 1L && !is.null(a$error)) {
      a$error$call <- NULL
      stop(a$error)
    }
    tick()
    prev <- Filter(Negate(is.null), fits[seq_len(i - 1L)])
    b <- NULL
    if (length(prev)) {
      p <- prev[[length(prev)]]
      extra <- kk - nrow(p$regions)
      # Only a candidate, weighed against the start from the peaks: a
      # start that fell back to the residual's peaks is no news.  It sees
      # the residual as the fit saw the data: with its weights, without
      # the points it left out, and with dips too where amplitudes of
      # either sign are allowed.
      both <- identical(p$amp_sign, "any")
      peaks <- tryCatch(withCallingHandlers(tdq_start(p$residuals, extra, weights = p$weights, mask = p$mask,
                                                      sign = if (both) "both" else "positive"),
                                            tdq_start_fallback = function(w) invokeRestart("muffleWarning")),
                        error = function(e) NULL)
      if (!is.null(peaks) && (both || all(peaks$amp > 0))) {
        start <- rbind(p$regions, peaks)
        rownames(start) <- seq_len(kk)
        b <- run_select_fit(c(list(trials = trials, k = kk, weights = weights, start = start), fit_args))
      }
    }
    tick()
    better_b <- !is.null(b) && !is.null(b$fit) && (is.null(a$fit) || b$fit$ssq < a$fit$ssq)
    best <- if (better_b) b else a
    from[i] <- if (better_b) "smaller fit + peaks" else "peaks"
    fits[i] <- list(best$fit)
    if (!is.null(best$error)) errors[[i]] <- conditionMessage(best$error)
    warnings[[i]] <- best$warnings
    conditions[i] <- list(best$conditions)
    starts[i] <- list(if (better_b) start)
  }
  list(fits = fits, errors = errors, warnings = warnings, conditions = conditions, from = from,
       starts = starts)
}

# One fit of the selection.  With sandwich = "file" and a `dir`, its
# residual files go to a scratch subdirectory of `dir`, removed afterwards:
# on the disk that the user chose for them, and never more than one fit's
# at a time (one kept per fit would need 144 GiB for k = 1:6 at 128 by
# 128).  The chosen fit writes its own to `dir` at the end.
run_select_fit <- function(args) {
  # The layout of the trials, which all the fits share, is the selection's
  # to say, once.
  if (!identical(args$sandwich, "file") || is.null(args$dir)) return(run_fit(args, drop = "tdq_layout_warning"))
  scratch <- tempfile("tdqS4-select-", tmpdir = args$dir)
  if (!dir.create(scratch, showWarnings = FALSE))
    return(list(error = simpleError(sprintf("could not create the scratch directory '%s' for the residual files",
                                            scratch)), warnings = character(), conditions = list()))
  on.exit(unlink(scratch, recursive = TRUE), add = TRUE)
  args$dir <- scratch
  run_fit(args, drop = "tdq_layout_warning")
}

tdq_select <- function(trials, k = 1:6, criterion = c("heldout", "TIC", "AIC", "BIC"), weights = 1,
                       ..., mask = NULL, outliers = c("mask", "keep"), folds = 2, progress = NA) {
  mc <- match.call()
  trials <- as_trials(read_if_path(trials))
  check_layout(trials)
  d <- dim(trials)
  g <- grid_size(d[1L], d[2L])
  w <- as_weights(weights, "weights", g[["dimx"]] * g[["dimy"]], g, inf = TRUE)
  mask <- as_mask(mask, g)
  outliers <- as_choice(outliers, "outliers", c("mask", "keep"))
  ks <- as_k_set(k)
  criterion <- select_criterion(criterion, missing(criterion), d[3L])
  progress <- as_progress(progress, "in interactive sessions")
  fit_args <- check_fit_args(list(...), "...", c("trials", "k", "weights", "mask", "outliers", "start", "progress"),
                             "tdq_select()")
  # The points left out are found once, on all the trials, and every fit
  # and held-out score uses the same ones: one cosmic ray in one fold's
  # trials then neither chooses k nor makes the folds' scores incomparable.
  left <- left_out_points(trials, mask, w, outliers)
  fit_args$mask <- matrix(left$keep, g[["dimx"]], g[["dimy"]])
  fit_args$outliers <- "keep"
  heldout <- criterion == "heldout"
  if (heldout) folds <- as_folds(folds, d[3L])
  # The directory for the chosen fit's residual files, held for the whole
  # selection, whose fits use scratch directories inside it.
  files_dir <- if (identical(fit_args$sandwich, "file") && !is.null(fit_args$dir)) as_dir(fit_args$dir)
  if (!is.null(files_dir)) {
    fit_args$dir <- files_dir
    unlock <- lock_dir(files_dir)
    on.exit(unlock(), add = TRUE)
  }
  # Every fit is a step: each k twice, on all the trials and on each fold.
  nfits <- 2L * length(ks) * (1L + if (heldout) folds else 0L)
  ran <- with_progress_steps(show_progress(progress, c(fits = nfits)), nfits, function(tick) {
    ladder <- fit_ladder(trials, ks, weights, fit_args, tick, first_fatal = TRUE)
    list(ladder = ladder, held = if (heldout) heldout_scores(trials, ks, weights, fit_args, folds, tick, left$keep))
  })
  ladder <- ran$ladder
  fits <- ladder$fits
  from <- ladder$from
  messages <- lapply(seq_along(ks), function(i) c(ladder$errors[[i]], ladder$warnings[[i]]))
  names(messages) <- ks
  for (i in seq_along(ks)) {
    if (is.null(fits[[i]])) next
    args <- as.list(mc)[-1L]
    args[c("trials", "criterion", "folds", "progress")] <- NULL
    args$k <- ks[i]
    # The start to 7 digits: a call that prints readably and refits
    # to the same optimum.
    args$start <- as.call(c(list(quote(data.frame)), lapply(fits[[i]]$start, signif, 7L)))
    fits[[i]]$call <- refit_call(mc$trials, args)
    # Left out by the selection's rules, not by the mask it gave its fits.
    fits[[i]]$left_out <- left$counts
    fits[[i]]$left_out_note <- left$note
  }
  nwarn <- vapply(messages, length, integer(1))

  held <- ran$held
  if (heldout) for (i in seq_along(ks)) messages[[i]] <- c(messages[[i]], held$messages[[i]])
  hs <- if (heldout) heldout_summary(held$scores) else
    list(score = rep(NA_real_, length(ks)), se = rep(NA_real_, length(ks)))

  rows <- lapply(seq_along(ks), function(i) {
    f <- fits[[i]]
    if (is.null(f)) {
      return(data.frame(k = ks[i], npar = NA_integer_, logLik = NA_real_, AIC = NA_real_,
                        BIC = NA_real_, TIC = NA_real_, penalty = NA_real_, ssq = NA_real_,
                        rank = NA_integer_, converged = NA, at_bound = NA_integer_,
                        from = NA_character_))
    }
    cr <- fit_criteria(f)
    data.frame(k = ks[i], npar = as.integer(cr[["npar"]]), logLik = cr[["logLik"]],
               AIC = cr[["AIC"]], BIC = cr[["BIC"]], TIC = cr[["TIC"]],
               penalty = cr[["penalty"]], ssq = f$ssq, rank = as.integer(f$rank),
               converged = f$optimizer$convergence == 0L, at_bound = sum(f$at_bound),
               from = from[i])
  })
  tab <- do.call(rbind, rows)
  tab <- data.frame(tab[1:2], heldout = hs$score, heldout_se = hs$se, tab[-(1:2)])
  tab$warnings <- unname(nwarn)
  # Where no full fit came out, the reason, so that a gap in the table is
  # never read as a k that was tried and lost.
  tab$error <- vapply(seq_along(ks), function(i)
    if (!is.null(fits[[i]])) NA_character_ else if (length(ladder$errors[[i]])) ladder$errors[[i]][1L] else "no fit",
    character(1))
  # A k is chosen only from its own full fit: a held-out score without
  # one (the fold fits succeeded where the full fit did not) has no fit
  # to hand back.
  ok <- which(is.finite(tab[[criterion]]) & !vapply(fits, is.null, logical(1)))
  if (!length(ok)) {
    problems <- c(unlist(messages), "none recorded")
    tdq_fail(sprintf("tdq_select(): no fit gave a finite %s (the first problem: %s)",
                     criterion_label(criterion), problems[1L]))
  }
  chosen <- ok[which.min(tab[[criterion]][ok])]
  fit <- fits[[chosen]]
  if (!is.null(files_dir)) {
    # The chosen fit once more, from the same start with the same
    # arguments, into `dir`: the same fit, bit for bit, now with its files.
    again <- run_fit(c(list(trials = trials, k = ks[chosen], weights = weights,
                            start = ladder$starts[[chosen]]), fit_args))
    if (is.null(again$fit))
      tdq_fail(sprintf("tdq_select(): the chosen fit (k = %d) could not write its residual files in '%s': %s",
                       ks[chosen], files_dir, conditionMessage(again$error)))
    again$fit$call <- fit$call
    fit <- fits[[chosen]] <- again$fit
  }
  # The chosen fit's warnings are given again with their own classes (a
  # deprecation stays a tdq_deprecated); the held-out folds' failures as
  # tdq_warnings.
  for (w in ladder$conditions[[chosen]])
    tdq_warn(sprintf("tdq_select(): the chosen fit (k = %d): %s", ks[chosen], conditionMessage(w)),
             setdiff(class(w), c("tdq_warning", "simpleWarning", "warning", "condition")))
  for (m in if (heldout) held$messages[[chosen]])
    tdq_warn(sprintf("tdq_select(): the chosen fit (k = %d): %s", ks[chosen], m))
  structure(list(table = tab, criterion = criterion, k = ks[chosen], fit = fit, fits = fits,
                 messages = messages, heldout = if (heldout) held$scores,
                 folds = if (heldout) held$fold, dir = files_dir, call = mc),
            class = "tdq_select")
}

# The criterion of a selection from `ntrials` trials.  One image has no
# trials to hold out and no spread to estimate TIC's penalty from: it is
# chosen by the BIC of its profile likelihood, unless AIC is asked for.
select_criterion <- function(criterion, by_default, ntrials) {
  if (ntrials == 1L && by_default) return("BIC")
  criterion <- as_choice(criterion, "criterion", .tdq_criteria)
  if (ntrials == 1L && criterion %in% c("heldout", "TIC"))
    tdq_stop("criterion", paste("\"BIC\" (the default for a single image) or \"AIC\": held-out scores",
                                "and TIC's penalty need several trials, and these are one image"), criterion)
  criterion
}

criterion_label <- function(criterion) if (criterion == "heldout") "held-out score" else criterion

print.tdq_select <- function(x, digits = 1, ...) {
  digits <- as_digits(digits, min = 0)
  tab <- x$table
  cols <- c("k", "npar", if (x$criterion == "heldout") "heldout",
            if (any(is.finite(tab$heldout_se))) "heldout_se",
            "logLik", "AIC", "BIC", "TIC", "penalty", "converged", "at_bound")
  show <- data.frame(` ` = ifelse(tab$k == x$k, "*", ""), check.names = FALSE, tab[cols])
  # The criteria matter by their differences: a fixed number of decimals.
  for (v in intersect(c("heldout", "heldout_se", "logLik", "AIC", "BIC", "TIC", "penalty"), cols))
    show[[v]] <- formatC(show[[v]], digits = digits, format = "f")
  by <- if (x$criterion == "heldout")
    sprintf("held-out trials (%d folds)", max(x$folds)) else x$criterion
  cat(sprintf("Number of regions chosen by %s (*): %d\n", by, x$k))
  if (x$criterion == "heldout")
    cat("heldout: each fold's average against the fit of the other trials, weighted squared\n",
        "error summed over the folds.\n", sep = "")
  if (identical(x$fit$ntrials, 1L)) {
    cat("One image: AIC and BIC of the profile likelihood (noise variance S / n, one parameter\n",
        "more); held-out scores and TIC need several trials.\n\n", sep = "")
  } else {
    cat("TIC's penalty is tr(T B^-1 M), the number of parameters corrected for the noise's\n",
        "correlation; AIC and BIC count every grid point as independent evidence.\n\n", sep = "")
  }
  print(show, row.names = FALSE, right = TRUE)
  failed <- which(!is.na(tab$error))
  if (length(failed))
    cat("\n", sprintf("k = %d could not be fitted: %s\n", tab$k[failed], tab$error[failed]), sep = "")
  if (!is.null(x$dir))
    cat(sprintf("\nThe residual files in '%s' are those of the chosen fit (k = %d).\n", x$dir, x$k))
  invisible(x)
}

# Each criterion less its own minimum, on a log scale of 1 + that
# difference: the fall from one region to the right number is thousands,
# the differences that decide between the last few are tens, and both
# show.  Each criterion's minimum sits at 0, circled.  By default every
# criterion the table holds, the one that chose first.
plot.tdq_select <- function(x, which = NULL, ...) {
  tab <- x$table
  have <- .tdq_criteria[vapply(.tdq_criteria, function(v) any(is.finite(tab[[v]])), logical(1))]
  if (is.null(which)) which <- c(intersect(x$criterion, have), setdiff(have, x$criterion))
  as_criteria(which, have)
  vals <- as.matrix(tab[which])
  delta <- sweep(vals, 2L, apply(vals, 2L, min, na.rm = TRUE))
  y <- log10(1 + delta)
  cols <- c(heldout = "black", TIC = "#009E73", AIC = "#D55E00", BIC = "#0072B2")[which]
  defaults <- list(x = tab$k, y = y[, 1L], type = "b", pch = 19, col = cols[[1L]],
                   ylim = c(0, max(y, 1, na.rm = TRUE)), xlab = "number of regions k",
                   ylab = "", yaxt = "n", xaxt = "n",
                   main = sprintf("Choosing k: %s picks %d", criterion_label(x$criterion), x$k))
  # the y label clear of the widest tick labels ("10000")
  old <- graphics::par(mar = pmax(graphics::par("mar"), c(0, 5.6, 0, 0)))
  on.exit(graphics::par(old))
  do.call(graphics::plot, utils::modifyList(defaults, list(...)))
  if (is.null(list(...)$ylab)) graphics::title(ylab = "criterion less its minimum", line = 4.4)
  graphics::axis(1, at = tab$k)
  ticks <- c(0, 10^(0:ceiling(max(y, 1, na.rm = TRUE))))
  graphics::axis(2, at = log10(1 + ticks), labels = format(ticks, scientific = FALSE, trim = TRUE),
                 las = 1)
  for (j in seq_along(which)[-1L])
    graphics::lines(tab$k, y[, j], type = "b", pch = 19, col = cols[[j]])
  for (j in seq_along(which)) {
    best <- which.min(vals[, j])
    if (length(best)) graphics::points(tab$k[best], 0, pch = 1, cex = 2.2, col = cols[[j]])
  }
  if (length(which) > 1L)
    graphics::legend("topright", legend = sub("^heldout$", "held-out", which), col = cols, lty = 1, pch = 19, bty = "n")
  invisible(x)
}

# ---- the selection's arguments ----------------------------------------------

# The numbers of regions tdq_select() tries, in increasing order.
as_k_set <- function(k) {
  expected <- "distinct whole numbers of regions, each at least 1 (such as 1:6)"
  if (!is_real(k) || !length(k) || !all(is.finite(k)) || any(k != round(k)) ||
      any(k < 1) || any(k > .tdq_int_max) || anyDuplicated(k))
    tdq_stop("k", expected, k)
  sort(as.integer(k))
}

# The number of folds: a whole number from 2 to T/2, so that every held-out
# average has at least two trials and every fit at least half of them.
as_folds <- function(folds, ntrials) {
  folds <- as_count(folds, "folds", min = 2)
  most <- ntrials %/% 2L
  if (folds > most) {
    hint <- if (most < 2L) sprintf(paste("; %d trials are too few to hold any out:",
                                         "choose by criterion = \"TIC\""), ntrials) else ""
    tdq_stop("folds", sprintf("at most T / 2 = %d for %d trials, so that each fold holds at least two%s",
                              most, ntrials, hint), folds)
  }
  folds
}

# Criteria to plot: one or more of those a selection computed (`have`),
# each once.
as_criteria <- function(which, have) {
  if (!is.character(which) || !length(which) || !all(which %in% have) || anyDuplicated(which))
    tdq_stop("which", sprintf("one or more of the criteria this selection computed (%s)",
                              paste(sprintf("\"%s\"", have), collapse = ", ")), which)
  which
}
