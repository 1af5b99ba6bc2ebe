# Each region's window: the part of the grid where it matters.
#
# A region's density, and each of its derivatives, is its peak times
# exp(-Q/2) times at most a polynomial in the distances; where Q/2 > 40 that
# is below 1e-17 of the peak, under the last bit of any sum it joins.  The
# points with Q <= 80 lie in an ellipse whose extent along x is
# sqrt(80) * sx either side of x0 (and sqrt(80) * sy along y), whatever rho,
# so the window is the grid's part of that bounding box.  Windows follow the
# regions: they are recomputed from theta wherever theta moves.

.tdq_window_q <- 80

# One row per region: the first and last grid column and row of its window
# (x1, x2, y1, y2; 1-based, clipped to the grid) and its number of points.
# A region whose box misses the grid has an empty window (npts 0, x2 < x1
# or y2 < y1).
region_windows <- function(theta, dimx, dimy) {
  p <- matrix(theta, nrow = 6L)
  h <- sqrt(.tdq_window_q)
  x1 <- pmax(1, ceiling(p[1L, ] - h * p[3L, ]))
  x2 <- pmin(dimx, floor(p[1L, ] + h * p[3L, ]))
  y1 <- pmax(1, ceiling(p[2L, ] - h * p[4L, ]))
  y2 <- pmin(dimy, floor(p[2L, ] + h * p[4L, ]))
  nx <- pmax(0, x2 - x1 + 1)
  ny <- pmax(0, y2 - y1 + 1)
  data.frame(x1 = as.integer(pmin(x1, dimx + 1)), x2 = as.integer(pmax(x2, 0)),
             y1 = as.integer(pmin(y1, dimy + 1)), y2 = as.integer(pmax(y2, 0)),
             npts = nx * ny)
}

# The grid indices (1-based, x fastest, as the library lays a grid out) of
# the points of one window.
window_index <- function(w, dimx) {
  if (w$npts == 0) return(integer(0))
  as.vector(outer(w$x1:w$x2, (w$y1:w$y2 - 1L) * dimx, `+`))
}

# A region's parameters as seen from its window's own grid: the window is a
# grid of its own with coordinates 1..nx, 1..ny, so the centre shifts by the
# window's offset.
window_theta <- function(theta6, w) {
  theta6[1L] <- theta6[1L] - (w$x1 - 1)
  theta6[2L] <- theta6[2L] - (w$y1 - 1)
  theta6
}
