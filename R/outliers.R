# Values that the other trials at their point disagree with: cosmic rays,
# hot pixels of one frame, and points that never vary (stuck and dead
# pixels).  Each leaves its point out of every trial (R/mask.R says why of
# every trial).
#
# The noise level a value is compared with is robust, local and follows the
# signal: the median absolute deviation (MAD) of the point's trials from
# their median, pooled over its 3 by 3 neighbourhood by the mean of the
# nine MADs, times 1.4826 (the MAD of Gaussian noise is 0.6745 of its
# standard deviation).  Each MAD is robust to a wild value of its own
# point; their mean is far steadier than one MAD (or their median) with a
# few trials, which is what lets the threshold stay low.  One level for the whole image would flag the bright
# regions' own peaks, whose counts vary more; the plain standard deviation
# of the point's trials is inflated by the very value it should find (at
# T = 12 no value can lie more than 3.2 of them from the mean).  A point is
# flagged when one of its values lies more than c(T) of these levels from
# its median; c(T) is set so that Gaussian noise flags one value in 5e7 in
# expectation (fewer than one value in 2.5 million points by 20 trials),
# whatever T.  The levels are floored at the data's quantisation step, so
# that integer data whose MAD rounds to 0 are not flagged wholesale.
#
# A point whose trials are all exactly equal while its neighbourhood's
# level is well above the quantisation step is stuck (or dead): with noise
# of level s, T values quantised at step q are all equal with probability
# about (q / (2.5 s))^(T - 1), which is below 4e-7 (less than one false
# point in 2.5 million) once s exceeds 0.4 q (4e-7)^(-1 / (T - 1)); the
# rule also asks for at least 3 steps.  Continuous data have no step, and
# a point constant across their trials is stuck whatever their level.
#
# With fewer than 5 trials a median and a MAD across the trials cannot
# tell an outlier from noise: nothing is flagged, and the fit says so.

.tdq_outlier_min_trials <- 5L

# The threshold c(T), in pooled noise levels, calibrated by simulation
# (bench/outlier-threshold.R: from 4e5 neighbourhoods at T = 100 to 3.3e6
# at T = 5, the flagged value's own effect on its median and MAD included)
# so that each value of Gaussian noise is flagged with probability 2e-8,
# rounded up: the larger of the thresholds for white noise and for noise
# smoothed with spread 1 (as images' noise is, and the package's synthetic
# noise), whose neighbours' MADs share their noise and whose pooled level
# therefore varies more (white noise needs 13.61 at T = 5, 8.07 at 10,
# 6.73 at 20, 5.82 at 100).  With an odd T the median is one of the
# values, whose deviation of 0 pulls the MAD down: hence the steps between
# odd and even T.  Between the T tabulated it is interpolated on 1 / T;
# beyond the last it stays there, which flags a little less than 2e-8.
.tdq_outlier_threshold <- data.frame(
  T = c(5:20, 25, 30, 40, 60, 100),
  c = c(18.31, 13.96, 13.04, 11.40, 10.56, 10.02, 9.72, 9.04, 8.89, 8.46, 8.50, 8.10, 8.00, 7.82, 7.72, 7.58,
        7.20, 6.90, 6.57, 6.26, 6.00))

outlier_threshold <- function(ntrials) {
  tab <- .tdq_outlier_threshold
  on_inverse_t(tab$T, tab$c, ntrials)
}

# A table of values at T = `at` (increasing) read at `ntrials`: linear in
# 1 / T between the rows, the end rows' values beyond them.
on_inverse_t <- function(at, value, ntrials) {
  ntrials <- min(max(ntrials, at[1L]), at[length(at)])
  j <- min(findInterval(ntrials, at), length(at) - 1L)
  f <- (1 / ntrials - 1 / at[j]) / (1 / at[j + 1L] - 1 / at[j])
  value[j] + f * (value[j + 1L] - value[j])
}

# The stuck-pixel rule's least level, in quantisation steps.
stuck_steps <- function(ntrials) max(3, 0.4 * 4e-7^(-1 / (ntrials - 1)))

# The rows of X (n by m) sorted, as the columns of an m by n matrix: one
# radix ordering by row and value, no loop over the rows.
row_sorted <- function(X) {
  n <- nrow(X)
  m <- ncol(X)
  o <- order(rep.int(seq_len(n), m), X, method = "radix")
  matrix(X[o], m, n)
}

# The median of each column of S, an m by n matrix of sorted columns.
sorted_medians <- function(S) {
  m <- nrow(S)
  (S[(m + 1L) %/% 2L, ] + S[m %/% 2L + 1L, ]) / 2
}

# The mean of each point's 3 by 3 neighbourhood of `v` (a dimx by dimy
# grid), over the neighbours that are on the grid and not NA; NA where
# there are none.  The sums of the values and of their count over the
# neighbourhood, as sums of three rows and then of three columns of the
# grid padded with zeros (band_box_sum()), a band of columns at a time
# (about 2^16 points): each band's arrays stay in the cache, where the
# whole grid's would allocate and fault in fresh pages for every one of
# the sums.
neighbourhood_mean <- function(v, dimx, dimy) {
  ok <- !is.na(v)
  full <- all(ok)
  if (!full) v[!ok] <- 0
  # with no NA, a point's count is that of its neighbours on the grid
  on_axis <- function(m) pmin(seq_len(m), 2L) + pmin(rev(seq_len(m)), 2L) - 1L
  ax <- on_axis(dimx)
  ay <- on_axis(dimy)
  out <- numeric(length(v))
  cols <- max(1L, as.integer(2^16 %/% dimx))
  for (y1 in seq(1L, dimy, by = cols)) {
    y2 <- min(dimy, y1 + cols - 1L)
    count <- if (full) outer(ax, ay[y1:y2]) else band_box_sum(ok, dimx, dimy, y1, y2)
    m <- band_box_sum(v, dimx, dimy, y1, y2) / count
    if (!full) m[count == 0] <- NA_real_
    out[((y1 - 1) * dimx + 1):(y2 * dimx)] <- m
  }
  out
}

# The 3 by 3 sums of z (values of a dimx by dimy grid, zero beyond it) at
# the columns y1..y2: the band with a column on either side (zeros at the
# grid's edges) and a row above and below, the sums of three rows, then of
# three columns, each added in that order, so that a point's sum does not
# depend on the band it falls in.
band_box_sum <- function(z, dimx, dimy, y1, y2) {
  lo <- max(1L, y1 - 1L)
  hi <- min(dimy, y2 + 1L)
  nc <- y2 - y1 + 1L
  p <- matrix(0, dimx + 2L, nc + 2L)
  p[2:(dimx + 1L), (lo - y1 + 2L):(hi - y1 + 2L)] <- z[((lo - 1) * dimx + 1):(hi * dimx)]
  r <- p[seq_len(dimx), , drop = FALSE] + p[seq_len(dimx) + 1L, , drop = FALSE] +
    p[seq_len(dimx) + 2L, , drop = FALSE]
  r[, seq_len(nc), drop = FALSE] + r[, seq_len(nc) + 1L, drop = FALSE] + r[, seq_len(nc) + 2L, drop = FALSE]
}

# The 3 by 3 neighbours of the points `i` of a dimx by dimy grid: a
# length(i) by 9 matrix of their indices, NA off the grid.
neighbours_of <- function(i, dimx, dimy) {
  x <- (i - 1L) %% dimx
  y <- (i - 1L) %/% dimx
  nb <- matrix(NA_integer_, length(i), 9L)
  col <- 0L
  for (oy in -1:1) for (ox in -1:1) {
    col <- col + 1L
    ok <- x + ox >= 0L & x + ox < dimx & y + oy >= 0L & y + oy < dimy
    nb[ok, col] <- i[ok] + ox + oy * dimx
  }
  nb
}

# Each point's MAD across the trials about its median, and its largest
# deviation from that median, at the points `at`, a block of points at a
# time: one radix ordering of the block's values by point, and one of
# their absolute deviations.
trial_mads <- function(trials, at) {
  d <- dim(trials)
  n <- d[1L] * d[2L]
  nt <- d[3L]
  mad <- dev <- numeric(length(at))
  block <- max(1L, as.integer(2^22 %/% nt))
  for (first in seq(1L, length(at), by = block)) {
    j <- first:min(length(at), first + block - 1L)
    i <- at[j]
    X <- matrix(trials[i + rep((seq_len(nt) - 1) * n, each = length(i))], ncol = nt)
    S <- row_sorted(X)
    m <- sorted_medians(S)
    A <- abs(S - rep(m, each = nt))
    mad[j] <- sorted_medians(row_sorted(t(A)))
    dev[j] <- pmax(A[1L, ], A[nt, ])
  }
  list(mad = mad, dev = dev)
}

# The data's quantisation step: the least gap between distinct values of
# (up to 1024 of) the kept points of the first trial; 0 for data without
# one (continuous values, or a single value).
quantisation_step <- function(trials, keep) {
  v <- trials[which(keep)[seq_len(min(sum(keep), 1024L))]]
  # the least gap between neighbours of the sorted values that is not 0:
  # that between distinct values
  gaps <- diff(sort.int(v, method = "radix"))
  gaps <- gaps[gaps > 0]
  if (!length(gaps)) return(0)
  q <- min(gaps)
  # A gap at rounding level is no step: the values are continuous.
  if (q <= 1e-9 * max(abs(v))) 0 else q
}

# A cheap screen first, from one pass over the trials (trial_pass()): each
# point's least and largest value and its sums about its first trial give
# its standard deviation without those two values, which one wild value
# per point does not move, pooled over the neighbourhood as the MADs are
# and divided by its mean for Gaussian noise (below 1: trimming narrows).
# The median and MAD are then formed only near the points where a value
# lies more than .tdq_outlier_screen of these levels from the trimmed
# mean, and near points constant across the trials: about T 6e-5 of the
# points for clean data, so that the check costs a few passes over the
# trials.  The screen sits below the rule's c(T) (by 1.5 at T = 100, 4.6
# at T = 5, where the levels are noisier): a value that the rule flags
# passes it unless its neighbourhood's trimmed level runs that much above
# its MAD level, as several wild values in one point can make it.
.tdq_outlier_screen <- 4

# The mean standard deviation of T Gaussian values without their least
# and largest, in units of the noise's own (by simulation, 2e5 samples).
.tdq_trimmed_sd <- data.frame(
  T = c(5, 6, 7, 8, 10, 12, 15, 20, 30, 50, 100),
  b = c(0.520, 0.581, 0.622, 0.654, 0.702, 0.736, 0.771, 0.812, 0.857, 0.900, 0.940))

trimmed_sd_mean <- function(ntrials) {
  tab <- .tdq_trimmed_sd
  on_inverse_t(tab$T, tab$b, ntrials)
}

# The screen's figures of each point, from the least (`lo`) and largest
# (`hi`) of its values and the sums of their deviations from its first
# value (`first`) and of their squares (`s1`, `s2`): the standard
# deviation of the others (`spread`, NA at the points not kept, so that
# the levels pooled over a neighbourhood leave them out), and the larger
# distance of lo and hi from the mean of the others (`dev`).  A value
# lies further than a reach r from that mean exactly where dev > r.
trimmed_spread <- function(first, lo, hi, s1, s2, nt, keep) {
  dl <- lo - first
  dh <- hi - first
  t1 <- s1 - dl - dh
  centre <- t1 / (nt - 2)
  ss <- s2 - dl * dl - dh * dh - t1 * centre
  ss[ss < 0] <- 0
  spread <- sqrt(ss / (nt - 3))
  spread[!keep] <- NA_real_
  centre <- centre + first
  list(spread = spread, dev = pmax(hi - centre, centre - lo))
}

# The outliers and the stuck points among the points `keep` of `trials`,
# from the pass over them (`pass`, trial_pass() with points): two logical
# vectors over the grid, and the note of a check that could not run.
# `screen = FALSE` forms the median and MAD at every point (the screen's
# reference).
trial_outliers <- function(trials, keep, pass, screen = TRUE) {
  d <- dim(trials)
  dimx <- d[1L]
  dimy <- d[2L]
  n <- dimx * dimy
  nt <- d[3L]
  none <- rep(FALSE, n)
  if (nt < .tdq_outlier_min_trials)
    return(list(outlier = none, stuck = none,
                note = sprintf(paste("No outliers across trials were looked for: with %d trials (fewer than %d)",
                                     "they cannot be told from noise"), nt, .tdq_outlier_min_trials)))
  q <- quantisation_step(trials, keep)
  cut <- outlier_threshold(nt)
  constant <- keep & pass$constant
  # The points looked at closely: those the screen finds, or all.
  at <- if (screen) {
    level_t <- neighbourhood_mean(pass$spread, dimx, dimy) / trimmed_sd_mean(nt)
    level_t[level_t < q] <- q
    wild <- keep & pass$dev > .tdq_outlier_screen * level_t
    which(wild | constant)
  } else {
    wild <- keep
    which(keep)
  }
  if (!length(at)) return(list(outlier = none, stuck = none, note = NULL))
  # The median and MAD at these points and their neighbours, and the level
  # of each point from its neighbourhood's MADs.
  nb <- neighbours_of(at, dimx, dimy)
  nb[!is.na(nb)][!keep[nb[!is.na(nb)]]] <- NA_integer_
  near <- sort(unique(as.vector(nb[!is.na(nb)])))
  m <- trial_mads(trials, near)
  mad <- matrix(m$mad[match(nb, near)], nrow(nb))
  level <- 1.4826 * rowMeans(mad, na.rm = TRUE)
  dev <- m$dev[match(at, near)]
  s <- pmax(level, q)
  outlier <- none
  outlier[at] <- s > 0 & dev > cut * s & (!screen | wild[at])
  stuck <- none
  stuck[at] <- !outlier[at] & constant[at] & level > stuck_steps(nt) * q
  list(outlier = outlier, stuck = stuck, note = NULL)
}
