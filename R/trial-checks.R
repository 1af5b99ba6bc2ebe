# Trials that cannot be what they claim to be.
#
# The standard errors come from the trials' spread about the fit, so a
# trial that carries no noise of its own makes them wrong without a sign:
# a constant trial (a file truncated and read as zeros) or an exact copy of
# another (a duplicated image) shrinks the spread, and two copies of one
# image give standard errors of 1e-10.  Such trials are refused, by number.
#
# An array whose first dimension is much smaller than the other two looks
# like trials-first data (T, x, y, as numpy writes a stack of images), which
# would be read as a narrow grid with many trials: a warning names the
# aperm() that makes it x, y, T.

check_layout <- function(trials) {
  d <- dim(trials)
  if (d[1L] < d[2L] / 4 && d[1L] < d[3L] / 4)
    tdq_warn(sprintf(paste("the trials are a %d by %d by %d array, read as a %d by %d grid with %d trials;",
                           "if the trials come first (T, x, y, as from Python), use aperm(x, c(2, 3, 1))"),
                     d[1L], d[2L], d[3L], d[1L], d[2L], d[3L]),
             "tdq_layout_warning")
  invisible(trials)
}

# The trials' numbers as "trial 3" or "trials 2, 3 and 5" (the first ten).
trial_numbers <- function(i) {
  shown <- utils::head(i, 10L)
  more <- if (length(i) > 10L) sprintf(" and %d more", length(i) - 10L) else ""
  if (length(i) == 1L) return(sprintf("trial %d", i))
  if (length(i) > 10L) return(sprintf("trials %s%s", paste(shown, collapse = ", "), more))
  sprintf("trials %s and %d", paste(shown[-length(shown)], collapse = ", "), shown[length(shown)])
}

# Refuses trials that are constant on the points kept, or exact copies of
# an earlier trial there, from what trial_pass() found of each trial
# (`pass`); only trials of equal sums and first values are compared in
# full.
check_trials_vary <- function(trials, keep, pass) {
  nt <- dim(trials)[3L]
  n <- length(keep)
  at <- which(keep)
  flat <- which(pass$flat)
  if (length(flat)) {
    zero <- all(pass$first_t[flat] == 0)
    tdq_fail(sprintf(paste("%s %s constant (%s at every point used): a trial must carry noise of its own.",
                           "A file truncated and read as %s, or an empty frame? Leave %s out"),
                     trial_numbers(flat), if (length(flat) > 1L) "are" else "is",
                     if (zero) "0" else if (length(flat) > 1L) "one value" else format(pass$first_t[flat]),
                     if (zero) "zeros" else "a constant", if (length(flat) > 1L) "them" else "it"))
  }
  key <- paste(pass$first_t, pass$sum_t)
  copy <- integer()
  of <- integer()
  for (t in which(duplicated(key))) {
    for (u in which(key[seq_len(t - 1L)] == key[t])) {
      if (identical(trials[at + (t - 1) * n], trials[at + (u - 1) * n])) {
        copy <- c(copy, t)
        of <- c(of, u)
        break
      }
    }
  }
  if (!length(copy)) return(invisible())
  pairs <- paste(sprintf("trial %d is a copy of trial %d", copy, of), collapse = "; ")
  hint <- if (nt == 2L)
    "; with one image, fit it on its own as a single image (trials[, , 1])" else
    "; leave the copies out"
  tdq_fail(sprintf(paste("%s: identical trials carry no information about the noise, and their standard",
                         "errors would be near zero. A duplicated image?%s"), pairs, hint))
}
