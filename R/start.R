# Starting values for a fit: the k highest peaks of a smoothed image.
#
# The model has no background term, so the data are taken to be
# background-subtracted and the regions to be bumps above zero.  The image
# is smoothed with a Gaussian kernel of spread `smooth` (which removes most
# of the noise), the highest point is taken as a region's centre, its
# spreads are read off the half-maximum widths of the smoothed peak along x
# and y (less the kernel's own spread), and its amplitude is the smoothed
# peak's volume.  The neighbourhood of the peak is then set aside and the
# next highest point found, k times in all.

# Half-maximum width of a profile around position i, in grid units, as the
# spread of a Gaussian with the same width.
profile_spread <- function(v, i) {
  half <- v[i] / 2
  walk <- function(step) {
    j <- i
    while (j + step >= 1L && j + step <= length(v) && v[j + step] > half) j <- j + step
    if (j + step < 1L || j + step > length(v)) return(abs(j - i) + 0.5)
    # linear interpolation between the last point above and the first below
    abs(j - i) + (v[j] - half) / (v[j] - v[j + step])
  }
  (walk(-1L) + walk(1L)) / (2 * sqrt(2 * log(2)))
}

tdq_start <- function(data, k, smooth = 1.5) {
  data <- as_real_matrix(data, "data")
  k <- as_count(k, "k")
  smooth <- as_number(smooth, "smooth")
  if (smooth < 0) tdq_stop("smooth", "a single finite number, 0 or more", smooth)
  if (k > length(data)) tdq_stop("k", sprintf("at most the number of grid points (%d)", length(data)), k)
  z <- smooth_image(data, smooth)
  search <- z
  x <- row(z)
  y <- col(z)
  out <- matrix(NA_real_, k, 6L, dimnames = list(NULL, .tdq_fields))
  for (r in seq_len(k)) {
    at <- which.max(search)
    if (!length(at) || !is.finite(search[at])) {
      tdq_fail(sprintf("tdq_start() found only %d of the %d peaks asked for in `data`", r - 1L, k))
    }
    px <- x[at]
    py <- y[at]
    peak <- z[px, py]
    ox <- profile_spread(z[, py], px)
    oy <- profile_spread(z[px, ], py)
    # The smoothed peak is the region convolved with the kernel: variances add.
    sx <- sqrt(max(ox^2 - smooth^2, 0.25))
    sy <- sqrt(max(oy^2 - smooth^2, 0.25))
    amp <- peak * 2 * pi * ox * oy
    out[r, ] <- c(px, py, sx, sy, 0, amp)
    # Set the peak's neighbourhood aside before looking for the next one.
    search[((x - px) / ox)^2 + ((y - py) / oy)^2 <= 4] <- -Inf
  }
  tab <- as.data.frame(out)
  rownames(tab) <- seq_len(k)
  tab
}
