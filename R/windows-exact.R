# The model exactly as the library gives it on the whole grid, from each
# region's own box.
#
# The fit reports the library's model and sum of squares on the whole
# grid, to the last bit, and at k regions on n points gauss costs n k
# exponentials, nearly all of them of regions far away.  A region's term is
# ((1 / (s * 6.283186)) * amp) * exp(Q * -0.5), and exp is exactly +0.0 once
# its argument is below -745.1332, computed Q above 1490.27: the term is
# then +0.0 or -0.0 (for a finite factor), and adding it to a partial sum,
# which is never -0.0 (the sum starts at +0.0), changes nothing.  So each
# region is evaluated by gauss on the box where Q <= 1500 (the margin
# covers the rounding of Q and an exp that is not correctly rounded near
# the threshold), its centre shifted by the box's whole-number offset,
# which is exact and leaves dx and dy as they were, and the terms are
# added point by point in region order, as gauss adds them.
#
# The box of +-sx sqrt(1500) by +-sy sqrt(1500) about the centre holds every
# point with exact Q <= 1500, whatever rho, and every point with computed
# Q <= 1500 while the computed det and inverse coefficients are close to
# the exact ones.  Where that is not sure a region stays on the whole grid:
# a parameter, the factor or an inverse coefficient not finite; |rho|
# beyond 0.995 (the degenerate regions among them, whose computed det can
# differ from the exact one by its own size); the squares of the spreads,
# det or kxx and kyy below the normal doubles, where rounding is no longer
# relative; and a region whose products kxx dx could overflow somewhere on
# the grid (Q is then NaN, or infinite where 0 * Inf is NaN).
.tdq_exact_q <- 1500
.tdq_exact_rho <- 0.995

# One row per region: the box of its exact evaluation (x1, x2, y1, y2,
# 1-based, clipped to the grid; empty where x2 < x1 or y2 < y1) and
# `whole`, TRUE for a region that is evaluated on the whole grid.
exact_windows <- function(theta, dimx, dimy) {
  p <- matrix(as.double(theta), nrow = 6L)
  x0 <- p[1L, ]; y0 <- p[2L, ]; sx <- p[3L, ]; sy <- p[4L, ]; rho <- p[5L, ]; amp <- p[6L, ]
  # The library's sequence for the quantities of one region.
  cxy <- (rho * sx) * sy
  sxx <- sx * sx
  syy <- sy * sy
  D <- sxx * syy - cxy * cxy
  D[!is.na(D) & D < 0] <- 0
  kxx <- syy / D
  kxy <- cxy / D
  kyy <- sxx / D
  factor <- (1 / (sqrt(D) * 6.283186)) * amp
  # The largest distances from the centre on the grid, and a bound on every
  # product that Q forms there.
  ax <- pmax(abs(1 - x0), abs(dimx - x0))
  ay <- pmax(abs(1 - y0), abs(dimy - y0))
  kmax <- pmax(abs(kxx), abs(kxy), abs(kyy))
  big <- 4 * kmax * (ax + ay) * (ax + ay)
  tiny <- .Machine$double.xmin
  ok <- is.finite(x0) & is.finite(y0) & is.finite(rho) & is.finite(factor) & is.finite(kxx) &
    is.finite(kxy) & is.finite(kyy) & abs(rho) <= .tdq_exact_rho & sxx >= tiny & syy >= tiny &
    D >= tiny & kxx >= tiny & kyy >= tiny & is.finite(big) & big < .Machine$double.xmax / 16
  ok[is.na(ok)] <- FALSE
  # One grid point more on every side covers the rounding of the bounds.
  h <- sqrt(.tdq_exact_q)
  x1 <- pmax(1, ceiling(x0 - h * abs(sx)) - 1)
  x2 <- pmin(dimx, floor(x0 + h * abs(sx)) + 1)
  y1 <- pmax(1, ceiling(y0 - h * abs(sy)) - 1)
  y2 <- pmin(dimy, floor(y0 + h * abs(sy)) + 1)
  x1[!ok] <- 1; x2[!ok] <- dimx; y1[!ok] <- 1; y2[!ok] <- dimy
  data.frame(x1 = x1, x2 = x2, y1 = y1, y2 = y2, whole = !ok)
}

# The model at every grid point, identical to the library's gauss on the
# whole grid: one call of gauss where the boxes are not much smaller than
# the grid anyway, else each region on its box (or on the whole grid)
# added in region order.
exact_model <- function(theta, dimx, dimy) {
  k <- length(theta) %/% 6L
  n <- as.double(dimx) * dimy
  if (k < 2L) return(c_gauss(theta, dimx, dimy))
  b <- exact_windows(theta, dimx, dimy)
  nx <- pmax(0, b$x2 - b$x1 + 1)
  ny <- pmax(0, b$y2 - b$y1 + 1)
  if (sum(nx * ny) > 0.5 * n * k) return(c_gauss(theta, dimx, dimy))
  m <- matrix(0, dimx, dimy)
  # the boxes as plain vectors: a data frame's columns cost a lookup each
  # time, several times per region
  x1 <- b$x1
  x2 <- b$x2
  y1 <- b$y1
  y2 <- b$y2
  for (r in which(nx > 0 & ny > 0)) {
    th <- window_theta(theta[(6L * r - 5L):(6L * r)], x1[r], y1[r])
    xs <- x1[r]:x2[r]
    ys <- y1[r]:y2[r]
    m[xs, ys] <- m[xs, ys] + c_gauss(th, nx[r], ny[r])
  }
  as.vector(m)
}

# The weighted sum of squares at theta, identical to the library's
# ssqgauss on the whole grid: one pass of ssqgauss without regions over
# the data less the model, so that the terms are formed and added in the
# library's order (never R's sum(), which accumulates in extended
# precision).  A model that is not finite somewhere is left to the
# library, which takes the residual as it comes.
exact_ssq <- function(theta, data, w, dimx, dimy, model = exact_model(theta, dimx, dimy)) {
  r <- as.vector(data) - model
  if (!all(is.finite(r))) return(c_ssqgauss(theta, data, w, dimx, dimy))
  c_ssqgauss(numeric(0), r, w, dimx, dimy)
}
