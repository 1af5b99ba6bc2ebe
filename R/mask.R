# Points left out of a fit.
#
# A point is left out of the fit, in every trial, where a trial holds NA,
# NaN or an infinity there, where the user's `mask` is FALSE, where its
# weight is Inf, or where the check of R/outliers.R flags it.  Always of
# every trial, never of one: the average and its sandwich assume every
# trial at every point that is kept (the residual cross-products carry one
# scale, T (T - 1), for all points), and leaving one trial out at one point
# would need a count of trials per point in the average and in every score.
#
# The library then needs no notion of a mask.  A left-out point reads as a
# finite datum (0) in every trial (each reader of the trials blanks what
# it takes of them, blank_left_out()) and has an infinite variance: its
# term of the sum of squares is r^2 * (1 / Inf) = 0, its column of the
# scores and its rows of the bread are r / Inf = 0, its residual is set
# to 0 for the cross-products, and every such sum starts at +0.0, so each
# comes out as if the point were not on the grid.  Finite weights keep their meaning: a
# point with a large but finite variance is an observation, counted in
# nobs, however little it weighs.

# The rules in the order in which they are counted: a point is counted
# under the first rule that leaves it out.
.tdq_left_out_rules <- c(missing = "NA, NaN or Inf in a trial", mask = "`mask` FALSE",
                         weights = "weight Inf", outlier = "a value far from the other trials",
                         stuck = "constant across the trials (stuck or dead)")

# NULL (every point may be used) or a dimx by dimy logical matrix, TRUE
# where the data are used; as a vector.
as_mask <- function(mask, dims) {
  if (is.null(mask)) return(NULL)
  expected <- sprintf("NULL or a %d by %d logical matrix, TRUE where the data are used (no NA)",
                      dims[1L], dims[2L])
  if (!is.logical(mask) || !is.matrix(mask) || !identical(as.integer(dim(mask)), as.integer(dims)))
    tdq_stop("mask", expected, mask)
  if (anyNA(mask)) tdq_stop("mask", expected, "a matrix with NA")
  as.vector(mask)
}

# The points of `trials` (dimx by dimy by T) that the fit uses, from the
# data, the user's mask (a vector, or NULL), the weights (Inf where left
# out) and the outlier rule: `keep` (one per point), `counts` (the points
# each rule left out, named as .tdq_left_out_rules, zeros omitted) and
# `note`, what the fit says of a check that could not run.
left_out_points <- function(trials, mask, w, outliers) {
  d <- dim(trials)
  n <- d[1L] * d[2L]
  # NA, NaN or an infinity makes the sum of its trial so: where every
  # trial's sum is finite (as good as always) no value is missing, and the
  # sums serve the checks of the trials as well.
  sum_t <- colSums(trials, dims = 2L)
  missing <- if (all(is.finite(sum_t))) logical(n) else missing_points(trials)
  keep <- !missing
  counts <- c(missing = sum(missing))
  if (!is.null(mask)) {
    counts[["mask"]] <- sum(keep & !mask)
    keep <- keep & mask
  }
  inf <- w == Inf
  counts[["weights"]] <- sum(keep & inf)
  keep <- keep & !inf
  if (!any(keep)) no_points_left(counts, n, trials)
  # One image has no trials to compare: its checks are the fit's own.
  several <- d[3L] > 1L
  screen <- outliers == "mask" && d[3L] >= .tdq_outlier_min_trials
  pass <- if (several) trial_pass(trials, keep, points = screen, sum_t = sum_t)
  if (several) check_trials_vary(trials, keep, pass)
  note <- NULL
  if (several && outliers == "mask") {
    chk <- trial_outliers(trials, keep, pass)
    counts[["outlier"]] <- sum(chk$outlier)
    counts[["stuck"]] <- sum(chk$stuck)
    keep <- keep & !chk$outlier & !chk$stuck
    note <- chk$note
  }
  if (!any(keep)) no_points_left(counts, n, trials, pass)
  list(keep = keep, counts = counts[counts > 0], note = note)
}

# The points where some trial is NA, NaN or infinite.  A point's sum
# overflows to Inf where finite values are huge: those points are looked
# at trial by trial, the rest are settled in one pass.
missing_points <- function(trials) {
  d <- dim(trials)
  n <- d[1L] * d[2L]
  missing <- !is.finite(as.vector(rowSums(trials, dims = 2L)))
  odd <- which(missing)
  if (length(odd)) {
    at <- odd + rep((seq_len(d[3L]) - 1) * n, each = length(odd))
    missing[odd] <- rowSums(matrix(!is.finite(trials[at]), ncol = d[3L])) > 0
  }
  missing
}

# The error where no point is left.  A point missing in one trial is left
# out of all of them, so one trial without a finite value (an empty or
# truncated frame read as NaN) takes the whole grid with it: such trials
# are named, so that the user can drop them rather than hunt for the mask.
# Where the outlier check took the last points, one trial on a level of
# its own (another offset, a brighter sky) is far from the others at
# every point: the trial whose mean over the points lies farthest from the
# trials' median mean is named, from what trial_pass() found (`pass`).
no_points_left <- function(counts, n, trials, pass = NULL) {
  nt <- dim(trials)[3L]
  empty <- if (nt > 1L) which(vapply(seq_len(nt), function(t) !any(is.finite(trials[, , t])), TRUE))
  why <- if (length(empty) && length(empty) < nt) {
    sprintf("; %s %s no finite value (an empty or truncated frame?): leave %s out of the trials",
            trial_numbers(empty), if (length(empty) > 1L) "hold" else "holds",
            if (length(empty) > 1L) "them" else "it")
  } else if (!is.null(pass) && isTRUE(counts["outlier"] > 0)) {
    means <- pass$sum_t / (n - sum(counts[setdiff(names(counts), c("outlier", "stuck"))]))
    dev <- means - stats::median(means)
    far <- which.max(abs(dev))
    sprintf(paste("; %s's mean over the points lies %s %s the median of the trials' means: a trial",
                  "on a level of its own (another offset or sky)? Leave it out, or use outliers = \"keep\""),
            trial_numbers(far), format(signif(abs(dev[far]), 4)), if (dev[far] > 0) "above" else "below")
  }
  tdq_fail(sprintf("no point of the grid is left to fit: %s%s", describe_left_out(counts, n),
                   if (is.null(why)) "" else why))
}

# What the checks of the trials and of the outliers need, in one pass over
# the trials: whether each trial is constant on the points kept, a value of
# it there (`first_t`, the constant of a constant trial) and its sum there
# (`sum_t`; with `first_t`, a key that equal trials share), and with
# `points`, what the outlier screen needs of each point: whether it is
# constant across the trials, and the spread of its values without the
# least and the largest with the larger distance of those two from the
# mean of the others (trimmed_spread(), from the point's sums of its
# deviations from its first trial and of their squares, added trial by
# trial in trial order).  The grid is taken a band of columns at a time
# (about 2^14 points), all trials of a band before the next: each vector
# of a band stays in the cache, and only the three results are
# grid-sized, where whole trials at a time would allocate and fault in
# fresh pages for every operation (a field of 2800 by 2800 points takes
# 63 MB a vector).
trial_pass <- function(trials, keep, points, sum_t = colSums(trials, dims = 2L)) {
  d <- dim(trials)
  dimx <- d[1L]
  n <- dimx * d[2L]
  nt <- d[3L]
  all_kept <- all(keep)
  if (all_kept) {
    per <- trials_constant(trials, sum_t)
  } else {
    min_t <- rep(Inf, nt)
    max_t <- rep(-Inf, nt)
    sum_t <- numeric(nt)
  }
  if (all_kept && !points) return(per)
  if (points) {
    constant <- logical(n)
    spread <- dev <- numeric(n)
  }
  cols <- max(1L, as.integer(2^14 %/% dimx))
  for (y0 in seq(1L, d[2L], by = cols)) {
    from <- (y0 - 1) * dimx + 1
    to <- min(n, from + cols * dimx - 1)
    at <- seq.int(from, to)
    kb <- keep[at]
    # each trial's part of the band, one run of the array (a run a:b is
    # taken faster than its rows and columns, or than seq.int(a, b))
    slices <- lapply((seq_len(nt) - 1) * n, function(off) trials[(off + from):(off + to)])
    if (!all_kept && any(kb)) {
      kept <- if (all(kb)) slices else lapply(slices, `[`, kb)
      min_t <- pmin(min_t, vapply(kept, min, 0))
      max_t <- pmax(max_t, vapply(kept, max, 0))
      sum_t <- sum_t + vapply(kept, sum, 0)
    }
    if (!points) next
    f <- slices[[1L]]
    # the first trial's deviations are +0 at every point kept (finite)
    b1 <- b2 <- 0
    for (x in slices[-1L]) {
      dx <- x - f
      b1 <- b1 + dx
      b2 <- b2 + dx * dx
    }
    lo <- do.call(pmin, slices)
    hi <- do.call(pmax, slices)
    tr <- trimmed_spread(f, lo, hi, b1, b2, nt, kb)
    constant[at] <- lo == hi
    spread[at] <- tr$spread
    dev[at] <- tr$dev
  }
  out <- if (all_kept) per else list(flat = min_t == max_t, first_t = min_t, sum_t = sum_t)
  if (!points) return(out)
  c(out, list(constant = constant, spread = spread, dev = dev))
}

# The per-trial part of trial_pass() where every point is kept: each
# trial's sum `sum_t` from one pass over the array (colSums() copies no
# trial), and constancy looked at in full only for the trials that are
# constant on 64 points spread over the grid, which a trial with noise
# almost never is.
trials_constant <- function(trials, sum_t) {
  d <- dim(trials)
  n <- d[1L] * d[2L]
  nt <- d[3L]
  probe <- unique(round(seq(1, n, length.out = min(n, 64L))))
  P <- matrix(trials[probe + rep((seq_len(nt) - 1) * n, each = length(probe))], ncol = nt)
  first_t <- P[1L, ]
  flat <- logical(nt)
  for (t in which(colSums(P != rep(first_t, each = nrow(P))) == 0)) {
    r <- range(trials[, , t])
    flat[t] <- r[1L] == r[2L]
  }
  list(flat = flat, first_t = first_t, sum_t = sum_t)
}

# The values the library sees at the points left out are 0 (it needs a
# finite value there).  The trials themselves are never blanked, which
# would copy them all for one cosmic ray: each reader of the trials blanks
# what it takes of them.  `y` holds values at points of which those at
# `out` are left out (left_out_at()): a vector, or a matrix with a row per
# point.
blank_left_out <- function(y, out) {
  if (!length(out)) return(y)
  if (is.matrix(y)) y[out, ] <- 0 else y[out] <- 0
  y
}

# The positions of the points left out among points of weights `w`: those
# of weight Inf.  Found once for all the trials a reader takes.
left_out_at <- function(w) which(w == Inf)

# The average of the trials, 0 at the points left out: each point's mean
# is its own (R sums a point's trials in trial order), so the trials as
# given give the same bits at the points kept as blanked ones would.
kept_mean <- function(trials, keep) {
  avg <- rowMeans(trials, dims = 2L)
  if (!all(keep)) avg[!keep] <- 0
  avg
}

# The standard deviation of the average of the trials at every point, from
# their spread about it: what tdq_fit() gives tdq_start() as `noise`.
trial_noise <- function(trials, avg) {
  nt <- dim(trials)[3L]
  # on deviations in the fit's units, so that their squares stay within
  # double range whatever the data's
  u <- fit_units(avg, 1, 0L)
  acc <- 0
  for (t in seq_len(nt)) acc <- acc + to_scaled(trials[, , t] - avg, u, "data")^2
  to_data(sqrt(acc / ((nt - 1) * nt)), u, "data")
}

# The standard deviation of the average at every point (trial_noise()),
# 0 at the points left out, for the start.
kept_noise <- function(trials, avg, keep) {
  noise <- as.vector(trial_noise(trials, avg))
  if (!all(keep)) noise[!keep] <- 0
  noise
}

# The weights the library sees: Inf at every left-out point.
left_out_weights <- function(w, keep) {
  w[!keep] <- Inf
  w
}

# "12 of 4096 points (NA, NaN or Inf in a trial: 10; `mask` FALSE: 2)".
describe_left_out <- function(counts, n) {
  counts <- counts[counts > 0]
  if (!length(counts)) return(sprintf("none of %.0f points", n))
  why <- paste(sprintf("%s: %.0f", .tdq_left_out_rules[names(counts)], counts), collapse = "; ")
  sprintf("%.0f of %.0f points (%s)", sum(counts), n, why)
}

# The number of observations of a fit: the points it used.
fit_nobs <- function(fit) if (is.null(fit$nobs)) fit$n else fit$nobs

# What print() and summary() say of the left-out points: nothing where
# every point was used and every check ran.
left_out_lines <- function(fit) {
  counts <- fit$left_out
  out <- character()
  if (length(counts) && sum(counts) > 0)
    out <- sprintf("Left out of every trial: %s", describe_left_out(counts, fit$n))
  if (length(fit$left_out_note)) out <- c(out, fit$left_out_note)
  # none at all is no line (paste0() would make an empty one of nothing)
  if (!length(out)) return(character())
  paste0(unlist(lapply(out, strwrap, width = 80)), "\n")
}
