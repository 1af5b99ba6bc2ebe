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
  if (length(e) == 1L) {
    # One exponent for all: no vector of exponents the size of x, and no
    # copy but the product's (a product by one number keeps x's
    # attributes).
    while (e != 0) {
      step <- max(min(e, .tdq_pow2_step), -.tdq_pow2_step)
      x <- x * 2^step
      e <- e - step
    }
    return(x)
  }
  e <- rep_len(as.double(e), length(x))
  while (any(e != 0)) {
    step <- pmax(pmin(e, .tdq_pow2_step), -.tdq_pow2_step)
    x[] <- x * 2^step
    e <- e - step
  }
  x
}

# diag(2^e) H diag(2^e) 2^e0 of a symmetric H, exactly; of a sparse one, on
# its stored entries; of one in blocks, block by block.
sym_times_pow2 <- function(H, e, e0) {
  if (is_blocks(H))
    return(blocks_apply(H, function(B, idx) sym_times_pow2(B, e[idx], e0),
                        function(E) outer_times_pow2(E, e, e[H$border], e0)))
  if (!is_sparse(H)) return(outer_times_pow2(H, e, e, e0))
  j <- rep.int(seq_len(ncol(H)), diff(H@p))
  H@x <- times_pow2(H@x, e[H@i + 1L] + e[j] + e0)
  H
}

# X * 2^(a_i + b_j + e0), elementwise, of a matrix X.  Where no exponent
# passes one step, each element's factor is the product of the exact
# powers of two 2^a_i, 2^b_j and 2^e0, and X times it the one product that
# times_pow2() forms: three products of vectors instead of a power of two
# and a step's bounds for every element (a fit's bread is scaled so).
outer_times_pow2 <- function(X, a, b, e0) {
  if (max(abs(a), 0) + max(abs(b), 0) + abs(e0) <= .tdq_pow2_step) return(X * (outer(2^a, 2^b) * 2^e0))
  times_pow2(X, outer(a, b, "+") + e0)
}

# The power of two nearest below x (1 for 0): dividing by it changes no
# bit of any product or quotient, so data in the millions or at 1e-200 are
# brought near unit scale without rounding.
pow2 <- function(x) if (is.finite(x) && x > 0) 2^floor(log2(x)) else 1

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

# The weights of the points kept (a point left out has an infinite
# weight, R/mask.R): those that set the fit's units.
kept_weights <- function(w) if (any(w == Inf)) w[w < Inf] else w

# Whether the library's middle term G' V G, V(j, i) = K(j, i) / (w_j w_i),
# forms only normal doubles from inputs of these sizes (each the log2 of
# the largest magnitude; lk NA when K is not known, as for a file): the
# weights' products, K and V, and a bound on the sums of n^2 products that
# make each element; lr, where given, is the residuals' size, whose
# products r_j r_i form K.  20 bits of margin.  The infinite weights of
# points left out make exact zeros and are not counted.
library_in_range <- function(lg, w, lk, n, lr = NA) {
  w <- kept_weights(w)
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

# The library's middle term G' V G, V(j, i) = K(j, i) / (w_j w_i), called in
# range, else on inputs scaled by powers of two.  `middle(G, w, e)` runs the
# library on a gradient G, weights w and K divided by 2^e.  Where
# library_in_range() says its arithmetic stays in double range in the
# caller's units (lk the log2 size of K, NA where K is on file), the call
# is on grad and w as given and e = 0: the same bits as ever.  Otherwise,
# or with `scaled`, it is on grad / 2^eg and w / 2^ew (their top and weight
# exponents) and e = ek (by default K's top exponent).  Returns the
# library's result (`value`), whether it ran scaled, `back`, the exponent
# by which its middle term comes back to the caller's units (to check with
# check_scaled_back()), and `pow2`, the exponent of the V it leaves (V 2^pow2;
# NULL when in range).
middle_in_range <- function(grad, w, lk, middle, ek = if (is.finite(lk)) floor(lk) else 0, scaled = FALSE) {
  if (!scaled && library_in_range(log2_top(grad), w, lk, nrow(grad)))
    return(list(value = middle(grad, w, 0), scaled = FALSE, back = 0, pow2 = NULL))
  eg <- top_exponent(grad)
  ew <- weight_exponent(kept_weights(w))
  list(value = middle(times_pow2(grad, -eg), times_pow2(w, -ew), ek), scaled = TRUE,
       back = 2 * eg + ek - 2 * ew, pow2 = 2 * ew - ek)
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

# ---- the fit's units ----------------------------------------------------------

# The fit works on data divided by cy = 2^ey and weights divided by
# cw = 2^ew (see weight_exponent(): any finite positive weights, the
# smallest brought near 1).  The model, the residuals and the amplitudes
# scale by 1 / cy with the data, the other parameters not at all, and every
# quantity of the fit maps between the two units exactly, by its exponent
# of 2: data = scaled * 2^e.  A factor beyond double range such as
# cy^2 / cw is never formed, only exponents are added.
fit_units <- function(avg, w, np, nb = 0L)
  units_of_exponents(log2(pow2(max(abs(avg)))), weight_exponent(kept_weights(w)), np, nb)

# The units of data scaled by 2^ey and weights by 2^ew, for np parameters of
# regions and nb of a background.  The fit keeps them, so that whatever
# rebuilds its arrays later (a slim fit's model) works in the same units.
units_of_exponents <- function(ey, ew, np, nb = 0L) {
  amp <- rep_len(.tdq_fields, np) == "amp"
  # A background is in the data's units, as the amplitudes are (its slopes
  # per grid unit), and its columns of the gradient are pure numbers.
  list(ey = ey, ew = ew, e_theta = c(ifelse(amp, ey, 0), rep(ey, nb)))
}

# The start's units: the data divided by the power of two near the
# largest value among the points that count (rel, as start_regions() gives
# it: a hot pixel given a huge variance does not set the scale), the
# weights by the one near their median.  A start works in these whether it
# precedes a fit or not; its amplitudes scale back as the data do.
start_units <- function(data, rel, wmed)
  units_of_exponents(log2(pow2(max(abs(data) * rel))), log2(pow2(wmed)), 0L)

# The exponent of each element of `x`, a quantity of the fit named by
# `what`.  With e_theta the parameters' exponents and e_g = ey - e_theta
# those of the gradient's columns:
#   theta    the parameters, their standard errors and the rows of the
#            covariance factor X (V = X X'): e_theta
#   vcov     the covariance, diag(2^e_theta) V_s diag(2^e_theta)
#   data     the data, the model and the residuals: ey
#   weights  ew
#   ssq      the weighted sum of squares: 2 ey - ew
#   gradient G, n by np: e_g by column
#   scores   the rows of the scores G' W^-1 r: e_g + ey - ew
#   bread    B = G' W^-1 G: e_g(i) + e_g(j) - ew
#   meat     M = U U': e_g(i) + e_g(j) + 2 (ey - ew)
# (rep_len() of a vector of np exponents runs down the rows of an np by T
# matrix, as the factor's and the scores' rows need.)
unit_exponent <- function(x, u, what) {
  eg <- u$ey - u$e_theta
  switch(what,
         theta = u$e_theta,
         vcov = outer(u$e_theta, u$e_theta, "+"),
         data = u$ey,
         weights = u$ew,
         ssq = 2 * u$ey - u$ew,
         gradient = rep(eg, each = nrow(x)),
         scores = eg + u$ey - u$ew,
         meat = outer(eg, eg, "+") + 2 * (u$ey - u$ew))
}

# The one pair of conversions between the fit's scaled units and the
# data's, for every quantity `what` that unit_exponent() names.  The bread
# may be sparse, and is scaled on its stored entries.
to_data <- function(x, u, what) convert_units(x, u, what, 1)

to_scaled <- function(x, u, what) convert_units(x, u, what, -1)

convert_units <- function(x, u, what, sign) {
  if (what == "bread") return(sym_times_pow2(x, sign * (u$ey - u$e_theta), -sign * u$ew))
  times_pow2(x, sign * unit_exponent(x, u, what))
}
