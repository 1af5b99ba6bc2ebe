# Exact scaling by powers of two, for data and weights far from unit size.
#
# Multiplying by 2^e changes no bit of a double unless the result leaves
# the normal range, and products, quotients and sums of scaled values are
# the scaled products, quotients and sums.  So work done on scaled values
# and scaled back gives the bits of the unscaled work wherever that stays
# in range, and the right value where it would not.

# The largest exponent of one multiplication step: 2^1000 and 2^-1000 are
# normal doubles, and a step of either size keeps a normal value normal or
# takes it out of range in one direction only.
.tdq_pow2_step <- 1000

# x * 2^e (e whole, elementwise or one for all) in steps of at most 2^1000,
# so that a factor beyond double range, such as 2^1100, can still be
# applied: each step has the sign of e, and the value passes only through
# magnitudes between x and the result.  Keeps the attributes of x.
times_pow2 <- function(x, e) {
  e <- rep_len(as.double(e), length(x))
  while (any(e != 0)) {
    step <- pmax(pmin(e, .tdq_pow2_step), -.tdq_pow2_step)
    x[] <- x * 2^step
    e <- e - step
  }
  x
}

# The exponent of the largest magnitude in x: x / 2^top_exponent(x) has
# its largest element in [1, 2).  0 where x is all zero.
top_exponent <- function(x) {
  m <- max(abs(x))
  if (is.finite(m) && m > 0) floor(log2(m)) else 0
}

# The even exponent e by which the weights are divided for the work.  The
# smallest weights (the points that count most) come to [1, 4), so that
# neither they nor their reciprocals, squares or products are near the
# ends of double range, unless the largest would then pass 2^1001: then
# the largest come to just below that, the smallest stay as near 1 as
# the spread allows, and the reciprocals of the largest (the points that
# count least) may vanish.  Even, so that square roots scale exactly too:
# sqrt(w / 2^e) is sqrt(w) / 2^(e / 2) to the bit.
weight_exponent <- function(w) {
  lo <- floor(log2(min(w)))
  hi <- ceiling(log2(max(w)))
  e <- max(lo, hi - .tdq_pow2_step)
  e - e %% 2
}

# Whether the library's middle term G' V G, V(j, i) = K(j, i) / (w_j w_i),
# forms only normal doubles from inputs of these sizes (each the log2 of
# the largest magnitude; lk NA when K is not known, as for a file): the
# weights' products, K and V, and a bound on the sums of n^2 products that
# make each element; lr, where given, is the residuals' size, whose
# products r_j r_i form K.  20 bits of margin.
library_in_range <- function(lg, w, lk, n, lr = NA) {
  top <- 1023 - 20
  bottom <- -1022 + 20
  lw_lo <- log2(min(w))
  lw_hi <- log2(max(w))
  ok <- 2 * lw_hi < top && 2 * lw_lo > bottom && lg < top
  if (!is.na(lk)) {
    lv <- lk - 2 * lw_lo
    ok <- ok && lk < top && lv < top && (lk == -Inf || lk - 2 * lw_hi > bottom) &&
      2 * lg + lv + 2 * log2(n) < top
  }
  if (!is.na(lr)) ok <- ok && 2 * lr < top
  ok
}

log2_top <- function(x) {
  m <- max(abs(x))
  if (m > 0) log2(m) else -Inf
}

# A result scaled back to the caller's units must be representable: an
# element that overflows is an error, and so is one that matters (within
# 2^-40 of the largest) and falls below the normal range, where it keeps
# few digits or none; never handed back as an answer.
check_scaled_back <- function(scaled, back, what) {
  big <- max(abs(scaled))
  lost <- scaled != 0 & abs(scaled) >= big * 2^-40 & abs(back) < .Machine$double.xmin
  over <- !is.finite(back)
  if (any(over))
    tdq_fail(sprintf("%s is not finite at %d of %.0f elements (first at element %d): its true value is beyond double range; rescale the data or the weights",
                     what, sum(over), length(back), which(over)[1L]))
  if (any(lost))
    tdq_fail(sprintf("%s falls below the range of doubles at %d of %.0f elements (first at element %d): its true value cannot be represented to full precision; rescale the data or the weights",
                     what, sum(lost), length(back), which(lost)[1L]))
  back
}
