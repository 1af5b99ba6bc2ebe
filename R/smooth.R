# Separable Gaussian smoothing in linear time.
#
# Smoothing an image along x and then along y with a Gaussian kernel of
# spread h is the product Kx %*% z %*% t(Ky) with m by m kernel matrices,
# O(m^3) for an m by m image.  The kernel's weights exp(-d^2 / (2 h^2))
# drop below 2^-64 of the centre weight beyond |d| = h sqrt(128 log 2),
# about 9.4 h: a term that small cannot move a sum of doubles, so each row
# keeps only the band within that reach and a line costs O(m h).  Every row
# is normalised over the grid points it reaches, as the rows of the full
# kernel are, so the edges come out as they do with the full matrices: the
# values agree with them to rounding.

# The weights at offsets -b..b, b the kernel's reach in whole grid points
# (at most m - 1, where the band is the whole line).  `reach`, in spreads,
# cuts the band shorter where less than the last bit will do (the starting
# values' smoothing stops at 5 spreads, where the weights are 4e-6 of the
# centre's).
.tdq_full_reach <- sqrt(128 * log(2))
kernel_band <- function(m, h, reach = .tdq_full_reach) {
  b <- min(m - 1L, ceiling(h * reach))
  exp(-(seq(-b, b) / h)^2 / 2)
}

# out[i, ] = sum_d k[d] z[i + d, ] down every column of z, with points
# beyond the edges left out.  The columns go to stats::filter as one
# vector, each padded with b zeros at both ends: a point's reach then ends
# in padding, never in the next column.
band_apply <- function(z, k) {
  b <- (length(k) - 1L) %/% 2L
  m <- nrow(z)
  if (b == 0L) return(k[1L] * z)
  pad <- matrix(0, b, ncol(z))
  v <- stats::filter(as.vector(rbind(pad, z, pad)), k, method = "convolution", sides = 2L)
  matrix(as.vector(v), m + 2L * b)[b + seq_len(m), , drop = FALSE]
}

# Each column of z smoothed with spread h, every row of the kernel scaled
# to sum 1 (`unit = "sum"`: a constant line stays constant) or to length 1
# (`unit = "length"`: white noise of variance 1 keeps variance 1).
smooth_lines <- function(z, h, unit, reach = .tdq_full_reach) {
  k <- kernel_band(nrow(z), h, reach)
  ones <- matrix(1, nrow(z), 1L)
  norm <- if (unit == "sum") band_apply(ones, k) else sqrt(band_apply(ones, k^2))
  band_apply(z, k) / as.vector(norm)
}

smooth_both <- function(z, h, unit, reach = .tdq_full_reach) {
  if (h <= 0) return(z)
  t(smooth_lines(t(smooth_lines(z, h, unit, reach)), h, unit, reach))
}

# A Gaussian smoothing of spread h, each kernel row summing to 1; the image
# itself for h = 0.
smooth_image <- function(z, h, reach = .tdq_full_reach) smooth_both(z, h, "sum", reach)

# White noise made spatially correlated: smoothed with spread h, each
# kernel row of unit length so that every point keeps variance 1, edges
# included.
smooth_noise <- function(z, h) smooth_both(z, h, "length")
