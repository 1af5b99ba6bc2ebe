# Starting values for a fit: k regions found in a smoothed image, each
# measured and fitted on its own part of the grid, so that the work per
# region does not grow with k.
#
# The model has no background term, so the data are taken to be
# background-subtracted and the regions to be bumps above zero (or, with
# sign = "both", bumps and dips).  The image is smoothed with a Gaussian
# kernel of spread `smooth`, each point counting by its weight (points
# whose variance is far above the typical one, such as a hot pixel given a
# huge variance, count for next to nothing).  Its local maxima above a
# threshold set by the noise are the peaks it can see, all found in one
# pass.  They are taken brightest first; each is shaped from its own
# neighbourhood (centre, spreads, correlation and height from a quadratic
# fitted to the logarithm of the image over the peak's top, where a
# Gaussian is exactly quadratic) and subtracted on its window, so that a
# bump on the flank of a brighter region is seen for what is left of it.
#
# Those peaks cannot tell two regions closer than their spreads from one.
# So by default (method "fit") they only set the scale, and the regions are
# then added where a fit of the ones before leaves the most (start_fitted):
# all the residual's peaks above the threshold at once, then, while k is
# not reached, its highest peaks below it, each time refitting only the
# new regions and the regions that share their part of the grid.
#
# This file holds the front end, tdq_start(), and what tdq_fit() calls;
# the work is in start-peaks.R (the peaks and their shapes), start-fitted.R
# (the fitted start and the refits of its groups) and start-swaps.R (the
# exchanges of a weak region for the split of a long one).

tdq_start <- function(data, k, smooth = 1.5, weights = 1, method = c("fit", "peaks"),
                      noise = NULL, sign = c("positive", "both"), mask = NULL) {
  # a file's trials start from their average
  if (is.character(data)) data <- rowMeans(as_trials(tdq_read_trials(data), "data"), dims = 2L)
  data <- as_real_matrix(data, "data", finite = FALSE)
  k <- as_count(k, "k", most = c("the number of grid points" = length(data)))
  smooth <- as_number(smooth, "smooth", min = 0)
  w <- as_weights(weights, "weights", length(data), dim(data), inf = TRUE)
  method <- as_choice(method, "method", c("fit", "peaks"))
  noise <- as_noise(noise, dim(data))
  sign <- as_choice(sign, "sign", c("positive", "both"))
  mask <- as_mask(mask, dim(data))
  # The points left out (not finite, masked, or of infinite variance) count
  # for nothing, as in the fit: their values are taken from their
  # neighbours by start_regions().
  # (an image with every point finite, no mask and no infinite weight, the
  # usual case, is told by two passes that allocate nothing)
  all_kept <- is.null(mask) && all(is.finite(range(data))) && max(w) < Inf
  if (!all_kept) {
    keep <- is.finite(data) & w < Inf
    if (!is.null(mask)) keep <- keep & mask
    if (!any(keep)) tdq_stop("data", "an image with at least one point used (finite, in `mask`, weight below Inf)")
    all_kept <- all(keep)
  }
  if (!all_kept) {
    data[!keep] <- 0
    w[!keep] <- Inf
  }
  check_not_flat(if (all_kept) data else data[keep], "data",
                 "an image with peaks to start from; it is flat (%g at every point)")
  start_regions(data, k, smooth, w, method, noise, sign)
}

# tdq_start() on arguments it has checked: the data as a matrix, the
# weights and the noise (or NULL) one per point.  tdq_fit() calls it on
# its own checked arguments.
start_regions <- function(data, k, smooth, w, method, noise, sign) {
  # How much each point counts against a point of the median variance: a
  # point with a far larger variance (a hot pixel given a huge one to
  # exclude it) counts for next to nothing in the smoothing, in the scale
  # and in the noise, and its value, however large, is replaced by what
  # its neighbours say there.
  # (weights all alike, as they often are, need no median and no ratio
  # at every point: every point counts fully)
  wr <- range(w)
  alike <- wr[1L] == wr[2L]
  wmed <- if (alike) wr[1L] else stats::median(kept_weights(w))
  rel <- if (alike) rep(1, length(w)) else pmin(1, wmed / w)
  # On data divided by a power of two near their size (exact), far from
  # the limits of doubles whatever the data's units; amplitudes scale back.
  u <- start_units(data, rel, wmed)
  y <- to_scaled(data, u, "data")
  lost <- if (!alike) rel < 1e-8
  if (any(lost)) y[lost] <- weighted_smooth(y, rel, max(smooth, 1))[lost]
  # The search's weights relative to the median, powers of two, and kept
  # within 2^-200..2^200 so that no squared residual over a weight leaves
  # the range of doubles.
  ws <- pmin(pmax(to_scaled(if (alike) wr[1L] else w, u, "weights"), 2^-200), 2^200)
  if (alike) ws <- rep(ws, length(w))
  sd <- if (is.null(noise)) image_noise(y, rel) else to_scaled(noise, u, "data")
  if (length(sd) > 1L) sd <- steady_noise(matrix(sd, nrow(data)), rel, max(smooth, 1))
  # A floor far below any region that a fit could see, so that an image
  # without noise does not count every rounding bump as a peak.
  thr <- pmax(.tdq_start_z * sd, 1e-10 * max(-min(y), max(y)))
  sy <- weighted_smooth(y, rel, smooth)
  pk <- find_peaks(sy, thr, k, sign)
  if (ncol(pk$P) < k)
    tdq_fail(sprintf("tdq_start() found only %d of the %d peaks asked for in `data`", ncol(pk$P), k))
  # Where the additions run out of peaks, or a fit on the way leaves the
  # range of doubles, the peaks stand, and a warning says why.
  out <- NULL
  if (method == "fit") {
    spreads <- sqrt(pmax(pk$P[3:4, ]^2 - smooth^2, 0.25))
    out <- start_fitted(y, ws, rel, k, smooth, spreads, thr, sign, sy, pk)
    if (is.character(out)) {
      tdq_warn(sprintf("tdq_start(): %s; the %d regions start from the image's peaks instead", out, k),
               "tdq_start_fallback")
      out <- NULL
    }
  }
  if (is.null(out)) out <- start_peaks(y, rel, k, smooth, pk, sign)
  out$amp <- to_data(out$amp, u, "data")
  rownames(out) <- seq_len(k)
  out
}

# A noise level given point by point is an estimate that varies from
# point to point (the spread of a few trials); smoothed with spread h it
# steadies the threshold.  Within two spreads, and on 2 by 2 block means
# where the grid is large (a quarter of the points, each already the mean
# of four estimates), it steadies it as well as a smoothing of every point
# would, at a fraction of the cost; each point takes its block's value
# (the last row or column of a grid of odd size that of the block beside
# it).
steady_noise <- function(sd, rel, h) {
  if (min(dim(sd)) < 64L) return(as.vector(weighted_smooth(sd, rel, h, reach = 2)))
  if (all(rel == 1)) {
    sm <- smooth_image(block_mean(sd, 2L), h / 2, reach = 2)
  } else {
    rel <- matrix(rel, nrow(sd), ncol(sd))
    br <- block_mean(rel, 2L)
    bs <- block_mean(sd * rel, 2L) / br
    bs[!(br > 0)] <- 0
    sm <- weighted_smooth(bs, br, h / 2, reach = 2)
  }
  bx <- pmin((seq_len(nrow(sd)) + 1L) %/% 2L, nrow(sm))
  by <- pmin((seq_len(ncol(sd)) + 1L) %/% 2L, ncol(sm))
  as.vector(sm[bx, by])
}

# ---- the start's arguments --------------------------------------------------

# A noise standard deviation for the start: NULL (estimated from the
# image), one number or one per point.
as_noise <- function(noise, dims) {
  if (is.null(noise)) return(NULL)
  if (!is_grid_values(noise, dims, zero = TRUE))
    tdq_stop("noise", sprintf("NULL, one number 0 or more, or a %d by %d matrix of them", dims[1L], dims[2L]),
             noise)
  as.double(noise)
}
