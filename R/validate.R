# Argument checks shared by every wrapper.
#
# The compiled library trusts every length and count it is given: a double
# where an integer belongs, or a vector one element short, makes it compute
# garbage (or read past the end of a vector) without a word.  So every
# exported function runs its arguments through these helpers before any
# .C call.  Each error names the argument and says what was expected, and
# carries the class "tdq_error" so that callers can catch it.

# The largest count the library can hold: its counts and element positions
# are 32-bit signed integers.
.tdq_int_max <- 2147483647

tdq_stop <- function(arg, expected, x, call = NULL) {
  got <- if (missing(x)) "" else paste0("; got ", describe(x))
  msg <- sprintf("`%s` must be %s%s", arg, expected, got)
  stop(structure(class = c("tdq_error", "error", "condition"),
                 list(message = msg, call = call)))
}

# A free-form error (files, sizes) that still names what went wrong.
tdq_fail <- function(msg, call = NULL) {
  stop(structure(class = c("tdq_error", "error", "condition"),
                 list(message = msg, call = call)))
}

describe <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.function(x)) return("a function")
  if (is.data.frame(x)) return(sprintf("a data frame with %d rows and %d columns", nrow(x), ncol(x)))
  type <- if (is.factor(x)) "factor" else if (is.numeric(x)) "numeric" else typeof(x)
  if (!is.null(dim(x))) {
    return(sprintf("a %s %s array", paste(dim(x), collapse = " by "), type))
  }
  if (length(x) == 1L && is.atomic(x)) {
    return(if (is.character(x)) sprintf("\"%s\"", x) else format(x, digits = 15))
  }
  sprintf("a %s vector of length %d", type, length(x))
}

# A count passed to the library as a 32-bit integer: a single whole number
# (integer or double; never logical, character or factor) from `min` up,
# and at most `most` where that is given, named by what it counts.
as_count <- function(x, arg, min = 1, most = NULL) {
  expected <- sprintf("a single whole number from %d to %.0f", min, .tdq_int_max)
  if (!is_real(x) || length(x) != 1L)
    tdq_stop(arg, expected, x)
  if (!is.finite(x) || x != round(x) || x < min || x > .tdq_int_max)
    tdq_stop(arg, expected, x)
  if (!is.null(most) && x > most)
    tdq_stop(arg, sprintf("at most %s (%.0f)", names(most), most), x)
  as.integer(x)
}

# A product of counts that the library forms (and indexes) in 32 bits.
check_int_size <- function(size, what) {
  if (size > .tdq_int_max)
    tdq_fail(sprintf("%s: %.0f elements, but the library indexes at most %.0f",
                     what, size, .tdq_int_max))
  invisible(size)
}

is_real <- function(x) is.numeric(x) && !is.factor(x)

# A numeric vector of finite values (its dim, if any, is ignored here).
as_finite <- function(x, arg, len = NULL) {
  expected <- if (is.null(len)) "a numeric vector of finite values" else
    sprintf("a numeric vector of %.0f finite values", len)
  if (!is_real(x) || (!is.null(len) && length(x) != len)) tdq_stop(arg, expected, x)
  if (!all(is.finite(x))) tdq_stop(arg, paste0(expected, " (no NA, NaN or Inf)"))
  as.double(x)
}

# A numeric matrix of finite values (with finite = FALSE, of any values),
# optionally of a given shape.
as_real_matrix <- function(x, arg, nrow = NULL, ncol = NULL, finite = TRUE) {
  shape <- if (!is.null(nrow) && !is.null(ncol)) sprintf("a %.0f by %.0f numeric matrix", nrow, ncol)
    else if (!is.null(nrow)) sprintf("a numeric matrix with %.0f rows", nrow)
    else "a numeric matrix"
  if (!is_real(x) || !is.matrix(x)) tdq_stop(arg, shape, x)
  if ((!is.null(nrow) && nrow(x) != nrow) || (!is.null(ncol) && ncol(x) != ncol))
    tdq_stop(arg, shape, x)
  if (length(x) == 0L) tdq_stop(arg, paste0(shape, " with at least one element"), x)
  if (finite && !all(is.finite(x))) tdq_stop(arg, paste0(shape, " of finite values (no NA, NaN or Inf)"))
  storage.mode(x) <- "double"
  x
}

# Weights are variances: finite and positive, one per observation, or a
# single value for all of them.  With `inf` (the fits), Inf too: an
# infinite variance leaves its point out (R/mask.R).
as_weights <- function(w, arg, n, dims = NULL, inf = FALSE) {
  shape <- if (is.null(dims)) sprintf("one positive number or %.0f of them", n) else
    sprintf("one positive number or a %d by %d matrix of them", dims[1], dims[2])
  if (!is_real(w)) tdq_stop(arg, shape, w)
  if (length(w) == 1L && is.null(dim(w))) {
    w <- rep(w, n)
  } else if (!is.null(dims)) {
    if (!is.matrix(w) || !identical(as.integer(dim(w)), as.integer(dims))) tdq_stop(arg, shape, w)
  } else if (length(w) != n) {
    tdq_stop(arg, shape, w)
  }
  if (inf) {
    if (anyNA(w) || any(w <= 0))
      tdq_stop(arg, paste0(shape, ": finite and greater than 0, or Inf to leave a point out (they are variances)"))
  } else if (!all(is.finite(w)) || any(w <= 0)) {
    tdq_stop(arg, paste0(shape, ": finite and greater than 0 (they are variances)"))
  }
  as.double(w)
}

# One of a fixed set of strings, given alone or as the first element of a
# vector (so that a function's default, the vector of its choices, picks
# the first).  `aliases` maps old names to the choices they stand for.
as_choice <- function(x, arg, choices, aliases = character()) {
  quoted <- sprintf("\"%s\"", choices)
  expected <- if (length(choices) == 2L) paste(quoted, collapse = " or ") else
    sprintf("one of %s or %s", paste(quoted[-length(quoted)], collapse = ", "), quoted[length(quoted)])
  if (!is.character(x) || !length(x) || is.na(x[1L]) || !(x[1L] %in% c(choices, names(aliases))))
    tdq_stop(arg, expected, x)
  if (x[1L] %in% names(aliases)) aliases[[x[1L]]] else x[1L]
}

# TRUE, FALSE, or NA for "decide by itself": `when` says when NA shows
# progress.
as_progress <- function(x, when, arg = "progress") {
  if (!is.logical(x) || length(x) != 1L)
    tdq_stop(arg, sprintf("TRUE, FALSE or NA (NA: %s)", when), x)
  x
}

# A fit made by tdq_fit(), for the functions that take one.
as_fit <- function(fit, arg = "fit") {
  if (!inherits(fit, "tdq_fit")) tdq_stop(arg, "a fit made by tdq_fit()", fit)
  fit
}

as_flag <- function(x, arg) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) tdq_stop(arg, "TRUE or FALSE", x)
  x
}

# A single finite number: above 0 (`positive`), or from `min`, or from
# `min` to `max` (to below `max` with `below`).
as_number <- function(x, arg, positive = FALSE, min = -Inf, max = Inf, below = FALSE) {
  expected <- if (positive) "a single finite number greater than 0" else
    if (is.finite(min) && is.finite(max)) sprintf("a single number from %g to %s%g", min, if (below) "below " else "", max) else
    if (is.finite(min)) sprintf("a single finite number, %g or more", min) else "a single finite number"
  if (!is_real(x) || length(x) != 1L || !is.finite(x) || (positive && x <= 0) || x < min || x > max ||
      (below && x >= max))
    tdq_stop(arg, expected, x)
  as.double(x)
}

# Two finite numbers 0 < low <= high.
as_range <- function(x, arg) {
  if (!(is_real(x) && length(x) == 2L && all(is.finite(x)) && x[1L] > 0 && x[1L] <= x[2L]))
    tdq_stop(arg, "two finite numbers 0 < low <= high", x)
  as.double(x)
}

# One value for the whole grid or a dimx by dimy matrix of values, each
# finite and above 0 (with `zero`, 0 or more).
is_grid_values <- function(x, dims, zero = FALSE) {
  shape_ok <- (length(x) == 1L && is.null(dim(x))) ||
    (is.matrix(x) && identical(as.integer(dim(x)), as.integer(dims)))
  is_real(x) && shape_ok && all(is.finite(x)) && all(if (zero) x >= 0 else x > 0)
}

# Digits for a printout, as print() takes them.
as_digits <- function(x, min = 1, arg = "digits") {
  if (!is_real(x) || length(x) != 1L || !is.finite(x) || x != round(x) || x < min || x > 22)
    tdq_stop(arg, sprintf("a single whole number from %d to 22", min), x)
  as.integer(x)
}

# A confidence level.
as_level <- function(level, arg = "level") {
  if (!is_real(level) || length(level) != 1L || !is.finite(level) || level <= 0 || level >= 1)
    tdq_stop(arg, "a single number strictly between 0 and 1", level)
  as.double(level)
}

# An existing directory, returned as an absolute path so that it means the
# same after the wrappers have changed the working directory.
as_dir <- function(dir, arg = "dir") {
  if (!is.character(dir) || length(dir) != 1L || is.na(dir) || !nzchar(dir))
    tdq_stop(arg, "the path of an existing directory (a single string)", dir)
  if (!dir.exists(dir)) tdq_stop(arg, "the path of an existing directory", dir)
  normalizePath(dir, mustWork = TRUE)
}

# ---- the arguments of the exported functions ----------------------------------

# A noise standard deviation for the start: NULL (estimated from the
# image), one number or one per point.
as_noise <- function(noise, dims) {
  if (is.null(noise)) return(NULL)
  if (!is_grid_values(noise, dims, zero = TRUE))
    tdq_stop("noise", sprintf("NULL, one number 0 or more, or a %d by %d matrix of them", dims[1L], dims[2L]),
             noise)
  as.double(noise)
}

# The synthetic noise's standard deviation, one for all points or one per
# point, repeated to one per point.
as_noise_sd <- function(sd, dims) {
  if (!is_grid_values(sd, dims))
    tdq_stop("sd", sprintf("one positive number or a %d by %d matrix of positive numbers", dims[1L], dims[2L]), sd)
  rep_len(as.double(sd), dims[1L] * dims[2L])
}

# A scale for each of `ntrials` trials: one positive number for all, or
# one each.
as_trial_scales <- function(scale, ntrials) {
  if (!is_real(scale) || !(length(scale) %in% c(1L, ntrials)) || !all(is.finite(scale)) || any(scale <= 0))
    tdq_stop("scale", sprintf("one positive number or %d of them (one per trial)", ntrials), scale)
  rep_len(as.double(scale), ntrials)
}

# The numbers of regions tdq_select() tries, in increasing order.
as_k_set <- function(k) {
  expected <- "distinct whole numbers of regions, each at least 1 (such as 1:6)"
  if (!is_real(k) || !length(k) || !all(is.finite(k)) || any(k != round(k)) ||
      any(k < 1) || any(k > .tdq_int_max) || anyDuplicated(k))
    tdq_stop("k", expected, k)
  sort(as.integer(k))
}

# The seed of a study's streams: TRUE or a single whole number.
as_seed <- function(seed) {
  ok <- isTRUE(seed) || (is_real(seed) && length(seed) == 1L && is.finite(seed) && seed == round(seed))
  if (!ok) tdq_stop("seed", "TRUE (streams from the session's seed) or a single whole number", seed)
  seed
}

# A study's datasets: a non-empty list (or a character vector of paths),
# each named (numbered where the list has no names), a single string being
# a file that the worker fitting it reads: the list, its names and the
# files' absolute paths (NA for a dataset in memory).
as_study_data <- function(data) {
  expected_data <- paste("a non-empty list of datasets (each a trials array, a list of matrices,",
                         "or the path of a file) or a character vector of paths")
  if (is.character(data)) data <- as.list(data)
  if (!is.list(data) || is.data.frame(data) || !length(data)) tdq_stop("data", expected_data, data)
  nd <- length(data)
  nms <- names(data)
  if (is.null(nms)) nms <- as.character(seq_len(nd))
  if (anyNA(nms) || any(!nzchar(nms)) || anyDuplicated(nms))
    tdq_stop("data", "a list with a distinct, non-empty name for every dataset (or no names at all)")
  # A single string is a file, read by the worker that fits it.
  paths <- rep(NA_character_, nd)
  for (i in which(vapply(data, function(d) is.character(d) && length(d) == 1L, logical(1)))) {
    if (is.na(data[[i]]) || !nzchar(data[[i]]))
      tdq_stop("data", "datasets given as files by non-empty paths", data[[i]])
    paths[i] <- absolute_path(data[[i]])
  }
  list(data = data, names = nms, paths = paths)
}

# The reader of a study's dataset files: NULL (readRDS(), for .rds files
# only) or a function of a file's path.
as_reader <- function(reader, paths) {
  if (!is.null(reader) && !is.function(reader))
    tdq_stop("reader", "NULL (readRDS() for .rds files) or a function of a file's path that returns its trials",
             reader)
  if (is.null(reader)) {
    other <- paths[!is.na(paths) & !grepl("\\.rds$", paths, ignore.case = TRUE)]
    if (length(other))
      tdq_stop("reader", paste("a function of a file's path that returns its trials, for dataset files",
                               "other than .rds files (which readRDS() reads); tdqS4::tdq_read_trials reads",
                               "NIfTI, TIFF and FITS files"), other[1L])
  }
  reader
}

# The datasets' numbers of regions: NA where `k` gives none.  A named `k`
# is matched to the datasets by name, as `per_dataset` is.
many_k <- function(k, nms) {
  nd <- length(nms)
  if (is.null(k)) return(rep(NA_integer_, nd))
  expected <- sprintf(paste("one number of regions, one for each of the %d datasets, or numbers",
                            "named by datasets of `data` (each name once)"), nd)
  if (!is_real(k) || !length(k)) tdq_stop("k", expected, k)
  kn <- names(k)
  if (is.null(kn) && !(length(k) %in% c(1L, nd))) tdq_stop("k", expected, k)
  counts <- vapply(k, as_count, integer(1), arg = "k", USE.NAMES = FALSE)
  if (is.null(kn)) return(rep_len(counts, nd))
  bad <- is.na(kn) | !(kn %in% nms) | duplicated(kn)
  if (any(bad)) tdq_stop("k", expected, kn[bad][1L])
  out <- rep(NA_integer_, nd)
  out[match(kn, nms)] <- counts
  out
}

# The study's own arguments of each dataset, aligned with the datasets
# `nms`: given one list per dataset, or named by the datasets whose
# arguments differ (an empty list for the others); none of the `own`
# arguments, which the study sets itself.
as_per_dataset <- function(per_dataset, nms, own) {
  nd <- length(nms)
  if (is.null(per_dataset)) per_dataset <- list()
  expected <- sprintf(paste("a list of tdq_fit() argument lists: %d of them, one per dataset,",
                            "or named by datasets of `data` for those that differ"), nd)
  if (!is.list(per_dataset) || is.data.frame(per_dataset)) tdq_stop("per_dataset", expected, per_dataset)
  pn <- names(per_dataset)
  if (length(per_dataset) && is.null(pn)) {
    if (length(per_dataset) != nd) tdq_stop("per_dataset", expected, per_dataset)
  } else if (length(per_dataset)) {
    if (any(!(pn %in% nms)) || anyDuplicated(pn))
      tdq_stop("per_dataset", paste(expected, "(each name once)"),
               pn[!(pn %in% nms) | duplicated(pn)][1L])
    per_dataset <- per_dataset[match(nms, pn)]
  } else {
    per_dataset <- vector("list", nd)
  }
  for (i in seq_len(nd)) {
    label <- if (is.null(pn)) sprintf("per_dataset[[%d]]", i) else sprintf("per_dataset[[\"%s\"]]", nms[i])
    if (is.null(per_dataset[[i]])) per_dataset[i] <- list(list())
    if (!is.list(per_dataset[[i]]) || is.data.frame(per_dataset[[i]]))
      tdq_stop(label, "a list of tdq_fit() arguments", per_dataset[[i]])
    check_fit_args(per_dataset[[i]], label, own, "tdq_fit_many()")
  }
  per_dataset
}

# Images with something in them: flat data have no peak to start from and
# leave nothing to fit.  `expected` takes the one value they hold (%g).
check_not_flat <- function(x, arg, expected) {
  r <- range(x)
  if (r[1L] == r[2L]) tdq_stop(arg, sprintf(expected, r[1L]))
  invisible(x)
}

# Trials as a dimx by dimy by T array: from such an array, from a list of
# matrices of the same shape, or from one matrix, a single image (T = 1).
# NA, NaN and infinities are kept: they mark the points that the fit
# leaves out (R/mask.R).
as_trials <- function(trials, arg = "trials") {
  expected <- paste("a numeric dimx by dimy by T array, a list of T numeric dimx by dimy matrices,",
                    "or one numeric matrix (a single image)")
  if (is_real(trials) && is.matrix(trials)) {
    trials <- array(trials, c(dim(trials), 1L))
  } else if (is.list(trials) && !is.data.frame(trials)) {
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
  # Only where they are not doubles already: storage.mode<- on doubles
  # leaves a wrapper that the next reader copies in full (trials can take
  # gigabytes).
  if (!is.double(trials)) storage.mode(trials) <- "double"
  trials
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

# A residual vector: at least one finite number.
as_resid <- function(x, arg = "x") {
  if (!is_real(x) || length(x) < 1L)
    tdq_stop(arg, "a numeric vector with at least one element", x)
  as_finite(x, arg)
}

# The gradient matrix G of a sandwich: n observations by np parameters.
as_grad <- function(grad, arg = "grad") {
  grad <- as_real_matrix(grad, arg)
  check_int_size(as.double(nrow(grad)) * ncol(grad),
                 sprintf("`%s` is %d by %d", arg, nrow(grad), ncol(grad)))
  grad
}

# Residuals of several trials as an n by T matrix: from a matrix (one
# column per trial), a dimx by dimy by T array, or a list of equally long
# vectors or matrices.
as_resid_matrix <- function(resid, arg = "resid") {
  expected <- paste("a numeric matrix (one column per trial), a numeric",
                    "array whose last dimension counts the trials, or a list",
                    "of numeric vectors of equal length")
  if (is.list(resid) && !is.data.frame(resid)) {
    if (length(resid) < 1L || !all(vapply(resid, is_real, logical(1))))
      tdq_stop(arg, expected, resid)
    lens <- lengths(resid)
    if (any(lens != lens[1L]) || lens[1L] < 1L)
      tdq_stop(arg, paste0(expected, " (the list's elements differ in length)"), resid)
    resid <- matrix(unlist(resid, use.names = FALSE), lens[1L], length(resid))
  } else if (is_real(resid) && length(dim(resid)) >= 2L) {
    d <- dim(resid)
    resid <- matrix(as.double(resid), prod(d[-length(d)]), d[length(d)])
  } else {
    tdq_stop(arg, expected, resid)
  }
  if (length(resid) < 1L) tdq_stop(arg, expected, resid)
  if (!all(is.finite(resid))) tdq_stop(arg, paste0(expected, " of finite values (no NA, NaN or Inf)"))
  storage.mode(resid) <- "double"
  resid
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

# Titles for the three panels of a fit's plot: one to three strings or
# expressions.
as_titles <- function(main) {
  if (!(is.character(main) || is.expression(main)) || !(length(main) %in% 1:3))
    tdq_stop("main", "one to three titles for the panels (data, model, residuals)", main)
  main
}

# Criteria to plot: one or more of those a selection computed (`have`),
# each once.
as_criteria <- function(which, have) {
  if (!is.character(which) || !length(which) || !all(which %in% have) || anyDuplicated(which))
    tdq_stop("which", sprintf("one or more of the criteria this selection computed (%s)",
                              paste(sprintf("\"%s\"", have), collapse = ", ")), which)
  which
}

# A palette for image(): colour names, "#RRGGBB" strings or palette
# numbers, at least one.
as_colours <- function(x, arg) {
  ok <- length(x) >= 1L && (is.character(x) || is_real(x)) && !anyNA(x) &&
    !inherits(tryCatch(grDevices::col2rgb(x), error = function(e) e), "error")
  if (!ok) tdq_stop(arg, "a vector of colours (names, \"#RRGGBB\" strings or palette numbers)", x)
  invisible(x)
}

# A warning the caller can catch by class, like the errors above; `class`
# adds a class of its own in front (a deprecation, a start that fell back).
tdq_warn <- function(msg, class = character())
  warning(structure(class = c(class, "tdq_warning", "warning", "condition"),
                    list(message = msg, call = NULL)))

# An argument or value kept for old code: it still works, and says what
# replaces it.
tdq_deprecated <- function(msg) tdq_warn(msg, "tdq_deprecated")

# Results of inputs that passed every check can still leave double range
# (a product of two huge values, a square of a tiny one); such a result is
# an error, never handed back as if it were an answer.
check_finite_result <- function(x, what) {
  bad <- !is.finite(x)
  if (any(bad))
    tdq_fail(sprintf("%s is not finite at %d of %.0f elements (first at element %d): the inputs are finite but their values overflow double arithmetic; rescale the data or the parameters",
                     what, sum(bad), length(x), which(bad)[1L]))
  x
}
