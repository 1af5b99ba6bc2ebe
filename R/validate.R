# Argument checks shared by every wrapper.
#
# The compiled library trusts every length and count it is given: a double
# where an integer belongs, or a vector one element short, makes it compute
# garbage (or read past the end of a vector) without a word.  So every
# exported function runs its arguments through these helpers before any
# .C call.  Each error names the argument and says what was expected, and
# carries the class "tdq_error" so that callers can catch it.
#
# Here are the conditions and the coercers that many functions share; the
# checks of one function's own arguments (a study's datasets, the numbers
# of regions a selection tries, a plot's titles) sit with that function.

# The largest count the library can hold: its counts and element positions
# are 32-bit signed integers.
.tdq_int_max <- 2147483647

# ---- the conditions -----------------------------------------------------------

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

# A warning the caller can catch by class, like the errors above; `class`
# adds a class of its own in front (a deprecation, a start that fell back).
tdq_warn <- function(msg, class = character())
  warning(structure(class = c(class, "tdq_warning", "warning", "condition"),
                    list(message = msg, call = NULL)))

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

# ---- the coercers --------------------------------------------------------------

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
# the first).
as_choice <- function(x, arg, choices) {
  quoted <- sprintf("\"%s\"", choices)
  expected <- if (length(choices) == 2L) paste(quoted, collapse = " or ") else
    sprintf("one of %s or %s", paste(quoted[-length(quoted)], collapse = ", "), quoted[length(quoted)])
  if (!is.character(x) || !length(x) || is.na(x[1L]) || !(x[1L] %in% choices))
    tdq_stop(arg, expected, x)
  x[1L]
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

# ---- the data the wrappers take: images, trials, residuals, gradients ---------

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
