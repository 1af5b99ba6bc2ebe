# Each region's window: the part of the grid where it matters.
#
# A region's density, and each of its derivatives, is its peak times
# exp(-Q/2) times at most a polynomial in the distances; where Q/2 > 40 that
# is below 1e-17 of the peak, under the last bit of any sum it joins.  The
# points with Q <= 80 lie in an ellipse whose extent along x is
# sqrt(80) * sx either side of x0 (and sqrt(80) * sy along y), whatever rho,
# so the window is the grid's part of that bounding box.  Windows follow the
# regions: they are recomputed from theta wherever theta moves.
#
# This file lays the windows out (each region's box, their union, the
# pairs that overlap); windows-gradient.R forms the model, the gradient and
# the bread on them, and windows-exact.R the model and the sum of squares
# on the whole grid from each region's own box, to the library's last bit.

.tdq_window_q <- 80

# The whole search on the windows takes its steps on narrower windows, of
# Q <= .tdq_window_q_coarse, and only then, from where they stopped, runs
# its test of convergence on the full ones (and further steps where it
# fails), so that the estimate passes exactly the test that a search on
# the full windows passes, and the gradient and the bread at the estimate,
# for the standard errors, are the full windows'.  A step on windows of
# reach q costs about their points, which grow as q, and the windows'
# arrays hold fewer numbers the narrower they are (bench/results/history.md
# has the time and memory saved).
#
# Why the coarse optimum is within the tolerance of the full one: outside
# its window of Q <= q a region (and each of its derivatives, at most a
# polynomial in the distances times its value) is below exp(-q / 2) of its
# peak A.  The coarse S leaves those tails out, in the residuals of the
# neighbours' windows; in units of the weights they make a residual e with
#   ||e||^2 <= sum over regions of (A^2 / w) pi sx sy sqrt(1 - rho^2) exp(-q)
# (the integral of exp(-Q) beyond Q = q; the box holds the ellipse).  At
# the coarse optimum the full gradient differs from the coarse one by
# G' W^-1 e, so the square root of the decrement that the last stage sees
# exceeds that of the coarse stage's own by at most ||e|| (G (G' W^-1
# G)^-1 G' W^-1 is a projection).  At q = 30, exp(-q) = 9e-14: a region
# of peak 45 times the noise and spreads of 3 adds at most 5e-9 to the
# decrement, against a tolerance rel.tol * S of 2.6e-9 for the 2,600
# points it has on a field at the density of bench/crowded.R (rel.tol
# 1e-12), and the bound is loose: the tails fall where the neighbours'
# gradients are small.  On bench/crowded.R's fields the last stage takes
# no step beyond the first full test at q = 30; a narrower reach leaves it
# steps to take, each costing a step on the full windows (the reaches
# tried are in bench/results/history.md).
.tdq_window_q_coarse <- 30

# The grid's part of each region's box of Q <= q, the box reaching
# sqrt(q) spreads either side of the centre (theta: 6 values a region):
# a matrix of x1, x2, y1, y2 (1-based grid columns and rows), a row a
# region.  By default the grid points within the box, clipped to the grid
# (x2 < x1 or y2 < y1 where it misses the grid).  With cover = TRUE the
# box's ends rounded outwards instead and kept on the grid, so that the
# points cover the box and a region off the grid keeps the edge nearest
# to it: what a starting value must match.
region_boxes <- function(theta, q, dimx, dimy, cover = FALSE) {
  p <- matrix(theta, nrow = 6L)
  h <- sqrt(q)
  lx <- p[1L, ] - h * p[3L, ]
  ux <- p[1L, ] + h * p[3L, ]
  ly <- p[2L, ] - h * p[4L, ]
  uy <- p[2L, ] + h * p[4L, ]
  # pmax.int() and pmin.int(): the start asks for one region's box
  # thousands of times, and pmax()'s dispatch on attributes cost more than
  # the box
  if (cover)
    return(cbind(x1 = pmax.int(1, pmin.int(dimx, floor(lx))), x2 = pmin.int(dimx, pmax.int(1, ceiling(ux))),
                 y1 = pmax.int(1, pmin.int(dimy, floor(ly))), y2 = pmin.int(dimy, pmax.int(1, ceiling(uy)))))
  cbind(x1 = pmax.int(1, ceiling(lx)), x2 = pmin.int(dimx, floor(ux)),
        y1 = pmax.int(1, ceiling(ly)), y2 = pmin.int(dimy, floor(uy)))
}

# One row per region: the first and last grid column and row of its window
# of Q <= q (x1, x2, y1, y2; 1-based, clipped to the grid) and its number
# of points.
# A region whose box misses the grid has an empty window (npts 0, x2 < x1
# or y2 < y1).
region_windows <- function(theta, dimx, dimy, q = .tdq_window_q) {
  b <- region_boxes(theta, q, dimx, dimy)
  x1 <- b[, "x1"]
  x2 <- b[, "x2"]
  y1 <- b[, "y1"]
  y2 <- b[, "y2"]
  nx <- pmax(0, x2 - x1 + 1)
  ny <- pmax(0, y2 - y1 + 1)
  data.frame(x1 = as.integer(pmin(x1, dimx + 1)), x2 = as.integer(pmax(x2, 0)),
             y1 = as.integer(pmin(y1, dimy + 1)), y2 = as.integer(pmax(y2, 0)),
             npts = nx * ny)
}

# A region's parameters as seen from its window's own grid, the window's
# first point at (x1, y1): the window is a grid of its own with coordinates
# 1..nx, 1..ny, so the centre shifts by the window's offset.
window_theta <- function(theta6, x1, y1) {
  theta6[1L] <- theta6[1L] - (x1 - 1)
  theta6[2L] <- theta6[2L] - (y1 - 1)
  theta6
}

# The grid points by which the search widens every window, so that a
# layout outlives the small moves of its regions (windows_search()), and
# by which the memory of a search is foreseen.
.tdq_window_pad <- 2L

# The windows of all regions as one layout: each window's box, its grid
# indices, and the union of the windows (`rows`, sorted grid indices) with
# each window's points as positions in that union (`pos`).  The search and
# the standard errors work on the union only: outside it every region is
# below 1e-17 of its peak.  `pad` widens every window by that many grid
# points (padded_windows()); `q` is the windows' reach (a coarse search
# stage lays out narrower ones, .tdq_window_q_coarse).
window_layout <- function(theta, dimx, dimy, pad = 0L, q = .tdq_window_q) {
  wd <- padded_windows(region_windows(theta, dimx, dimy, q), pad, dimx, dimy)
  k <- nrow(wd)
  n <- as.double(dimx) * dimy
  nx <- pmax(0L, wd$x2 - wd$x1 + 1L)
  ny <- pmax(0L, wd$y2 - wd$y1 + 1L)
  npts <- as.integer(wd$npts)
  # The grid indices (1-based, x fastest, as the library lays a grid out)
  # of every window's points, window after window: each of a window's
  # columns of the grid one run of indices.
  live <- npts > 0L
  cols <- sequence(ny[live], from = wd$y1[live])
  idx <- sequence(rep.int(nx[live], ny[live]), from = (cols - 1L) * dimx + rep.int(wd$x1[live], ny[live]))
  # Windows that hold a small part of the grid (a search on a few regions)
  # find their union by sorting their points, the rest by marking the grid:
  # either way the sorted union and each point's place in it.
  if (length(idx) < n / 8) {
    rows <- as.integer(sort(unique(idx)))
    at <- findInterval(idx, rows)
  } else {
    inside <- logical(n)
    inside[idx] <- TRUE
    rows <- which(inside)
    map <- integer(n)
    map[rows] <- seq_along(rows)
    at <- map[idx]
  }
  last <- cumsum(npts)
  pos <- lapply(seq_len(k), function(r) if (npts[r]) at[(last[r] - npts[r] + 1L):last[r]] else integer(0))
  list(x1 = wd$x1, y1 = wd$y1, nx = nx, ny = ny, npts = npts, rows = rows, pos = pos)
}

# Windows widened by `pad` grid points on every side (clipped to the
# grid); an empty window stays empty.
padded_windows <- function(wd, pad, dimx, dimy) {
  if (pad == 0L) return(wd)
  live <- wd$npts > 0
  wd$x1[live] <- pmax(1L, wd$x1[live] - pad)
  wd$x2[live] <- pmin(dimx, wd$x2[live] + pad)
  wd$y1[live] <- pmax(1L, wd$y1[live] - pad)
  wd$y2[live] <- pmin(dimy, wd$y2[live] + pad)
  wd$npts <- pmax(0, wd$x2 - wd$x1 + 1) * pmax(0, wd$y2 - wd$y1 + 1)
  wd
}

# Whether every region's window of Q <= q at theta lies within the
# layout's windows.  From the boxes alone (a window is empty where its box
# misses the grid), without region_windows()'s data frame: the search asks
# at every trial point.
windows_within <- function(theta, layout, dimx, dimy, q = .tdq_window_q) {
  b <- region_boxes(theta, q, dimx, dimy)
  x1 <- b[, "x1"]
  x2 <- b[, "x2"]
  y1 <- b[, "y1"]
  y2 <- b[, "y2"]
  live <- x1 <= x2 & y1 <= y2
  all(!live | (layout$npts > 0 & x1 >= layout$x1 & x2 <= layout$x1 + layout$nx - 1L &
                 y1 >= layout$y1 & y2 <= layout$y1 + layout$ny - 1L))
}

# The fraction of the n by np gradient that lies in the regions' windows:
# 1 when every window is the whole grid, about 1 / k for k regions that
# tile the grid without overlapping.
window_fill <- function(theta, dimx, dimy) {
  wd <- region_windows(theta, dimx, dimy)
  sum(as.double(wd$npts)) / (nrow(wd) * (as.double(dimx) * dimy))
}

# The class of a sparse gradient, looked up in Matrix's namespace, which is
# then loaded: only fits on the windows whose overlaps join more than
# .tdq_dense_group_max regions into one group need it (and the fitted
# values' standard errors of a fit that holds its covariance whole,
# cov_quadratic()); no other fit loads Matrix.  A session with Matrix
# loaded holds about four times the objects of one without, and every full
# garbage collection marks them all (bench/results/history.md has the
# figures).
sparse_class <- function() methods::getClass("dgCMatrix", where = asNamespace("Matrix"))
symmetric_class <- function() methods::getClass("dsCMatrix", where = asNamespace("Matrix"))

# Whether the spans a1..a2 and b1..b2 of grid columns (or rows) share a
# point: two boxes share one where their columns and their rows both do.
spans_meet <- function(a1, a2, b1, b2) a1 <= b2 & a2 >= b1

# The pairs (a[q] < b[q]) of boxes x1..x2 by y1..y2 that share a point,
# among those marked `live`, ordered by a and then b.  Of two boxes that
# overlap, one's first column lies within the other's columns: with the
# boxes sorted by first column (ties by number), each box's candidates are
# the ones after it whose first column is not past its last, so every
# overlapping pair is found once, in k log k and not by testing all k^2
# pairs.
box_overlaps <- function(x1, x2, y1, y2, live = rep(TRUE, length(x1))) {
  live <- which(live)
  o <- live[order(x1[live], live)]
  n_c <- pmax(0L, findInterval(x2[o], x1[o]) - seq_along(o))
  ia <- rep.int(seq_along(o), n_c)
  r <- o[ia]
  s <- o[ia + sequence(n_c)]
  keep <- spans_meet(y1[s], y2[s], y1[r], y2[r])
  a <- pmin(r, s)[keep]
  b <- pmax(r, s)[keep]
  ord <- order(a, b)
  list(a = a[ord], b = b[ord])
}

# The bread of at most this many regions is one dense matrix, of more one
# in blocks (below).  A dense solve of 6 k parameters costs (6 k)^3 / 3,
# at this size no more than the blocks' own work.
# Fixed rules of k and of the windows' overlaps, so that a fit gives the
# same bits in any session.
.tdq_dense_bread_max <- 24L

# Beyond it the bread is in blocks, one for each connected group of
# regions whose windows overlap (symmetric.R), dense for a group of at
# most this many regions and sparse beyond.  A dense Cholesky factor of
# 6 m parameters costs (6 m)^3 / 3, at this size less than a sparse
# factor's loading of Matrix and its S4 dispatch on every operation; only
# a field whose windows percolate into one giant group needs the sparse
# one (bench/results/history.md has the measurements).
.tdq_dense_group_max <- 100L

# The coarse stage of a search holds a group of more than this many
# regions sparse where the full windows at the start already join into a
# group beyond .tdq_dense_group_max: that fit loads Matrix for its last
# stage and its standard errors anyway, and a sparse factor of a group of
# 60 or 70 regions, each overlapping a few of the others, costs a fraction
# of the dense one (bench/results/history.md), paid once for every
# damping tried at every step.  Elsewhere (the fields whose full windows
# stay in groups of 100 regions or fewer) the coarse stage keeps dense
# groups and the fit never loads Matrix.  A fixed rule of the start, so
# that a fit gives the same bits in any session.
.tdq_coarse_dense_max <- 40L

# The dense limit of the coarse stage's groups for regions at theta.
coarse_dense_max <- function(theta, dimx, dimy) {
  b <- region_boxes(theta, .tdq_window_q, dimx, dimy)
  pad <- .tdq_window_pad
  live <- b[, "x1"] <= b[, "x2"] & b[, "y1"] <= b[, "y2"]
  ov <- box_overlaps(b[, "x1"] - pad, b[, "x2"] + pad, b[, "y1"] - pad, b[, "y2"] + pad, live)
  k <- nrow(b)
  if (max(tabulate(connected_groups(k, ov$a, ov$b), k)) > .tdq_dense_group_max) .tdq_coarse_dense_max else
    .tdq_dense_group_max
}

# Small groups share a dense block, block diagonal within, of up to this
# many regions: a dense factor of 48 parameters costs little more than
# one of 6 (bench/results/history.md), and
# on a field of a thousand regions, most of them alone or in pairs, the
# work per block, not the arithmetic, is what a solve would cost.
.tdq_bundle_regions <- 8L

# Consecutive groups of regions (`regs`, a list) bundled while a bundle
# holds at most `most` regions; a larger group is a bundle of its own.
bundle_groups <- function(regs, most) {
  size <- lengths(regs)
  bundle <- integer(length(regs))
  b <- 0L
  held <- most
  for (g in seq_along(regs)) {
    if (held + size[g] > most) {
      b <- b + 1L
      held <- 0L
    }
    bundle[g] <- b
    held <- held + size[g]
  }
  unname(lapply(split(regs, bundle), unlist, use.names = FALSE))
}

# The connected groups of k regions joined by the pairs a[q], b[q]: each
# region's group as the least region in it.  Every region takes the least
# label among itself and its pairs', then the label of its label, until
# nothing changes.
connected_groups <- function(k, a, b) {
  g <- seq_len(k)
  ends <- c(a, b)
  repeat {
    lo <- rep(pmin(g[a], g[b]), 2L)
    o <- order(lo, decreasing = TRUE)
    h <- g
    # of several pairs at one region the last write, the least, stays
    h[ends[o]] <- lo[o]
    h <- pmin(h, g)
    h <- h[h]
    if (identical(h, g)) return(g)
    g <- h
  }
}

# The pattern of a bread in blocks: for each connected group of regions
# (or bundle of small ones, bundle_groups()) the positions of its
# parameters and which of the entries (in the order of window_pairs()'s
# rows and cols) go where in its block: for a dense
# block, its place above the diagonal and below; for a sparse one, the
# symmetric sparse matrix of its upper triangle with each stored entry's
# number (a group of more than `dense_max` regions is sparse).
blocks_pattern <- function(k, a, b, rows, cols, dense_max = .tdq_dense_group_max) {
  regs <- bundle_groups(unname(split(seq_len(k), connected_groups(k, a, b))), .tdq_bundle_regions)
  group <- integer(6L * k)
  local <- integer(6L * k)
  groups <- lapply(regs, function(r) as.vector(outer(1:6, 6L * (r - 1L), "+")))
  for (g in seq_along(groups)) {
    group[groups[[g]]] <- g
    local[groups[[g]]] <- seq_along(groups[[g]])
  }
  # an entry's row and column are in one group, in its parameters' order,
  # so that a block's entries stay on and above its diagonal
  lr <- local[rows]
  lc <- local[cols]
  # each group's entries in their order (a stable sort by group, not a
  # factor of a hundred thousand labels)
  eg <- group[rows]
  by_group <- order(eg)
  last <- cumsum(tabulate(eg, length(groups)))
  first <- c(0L, last[-length(last)])
  parts <- lapply(seq_along(groups), function(g) {
    e <- by_group[first[g] + seq_len(last[g] - first[g])]
    np <- length(groups[[g]])
    if (np <= 6L * dense_max)
      return(list(ent = e, np = np, upper = (lc[e] - 1) * np + lr[e], lower = (lr[e] - 1) * np + lc[e]))
    o <- order(lc[e], lr[e])
    e <- e[o]
    list(ent = e, np = np,
         sparse = methods::new(symmetric_class(), i = lr[e] - 1L, p = c(0L, cumsum(tabulate(lc[e], np))),
                               x = as.double(seq_along(e)), Dim = c(np, np), uplo = "U"))
  })
  list(np = 6L * k, groups = groups, parts = parts)
}

# The pairs of regions whose windows overlap, and where: for pair q,
# regions a[q] < b[q] and the overlap's points as rows of each one's
# window (ra[[q]], rb[[q]]) and as positions in the union (at[[q]]).
# Together with the pattern of G' W^-1 G that they give: its upper
# triangle, the six by six blocks of the regions on the diagonal (21
# entries each) then the pairs' (36 each), and `pattern`, where each of
# those entries goes in the bread in blocks (blocks_pattern()); for a
# dense bread (.tdq_dense_bread_max) `pattern` is NULL and `order` where
# each entry goes in the dense matrix, above the diagonal and below.
# `dense_max` as blocks_pattern() takes it.
window_pairs <- function(layout, old = NULL, dense_max = .tdq_dense_group_max) {
  k <- length(layout$pos)
  x2 <- layout$x1 + layout$nx - 1L
  y2 <- layout$y1 + layout$ny - 1L
  live <- layout$npts > 0L
  ov <- box_overlaps(layout$x1, x2, layout$y1, y2, live)
  a <- ov$a
  b <- ov$b
  # A layout rebuilt during a search (`old`, the one before it) keeps most
  # windows as they were: a pair of unchanged windows keeps its overlap's
  # rows, and only its positions in the new union are looked up again.
  ra <- rb <- at <- vector("list", length(a))
  reuse <- rep(FALSE, length(a))
  if (!is.null(old) && length(old$pos) == k) {
    same <- old$x1 == layout$x1 & old$y1 == layout$y1 & old$nx == layout$nx & old$ny == layout$ny
    was <- match((a - 1) * k + b, (old$pairs$a - 1) * k + old$pairs$b)
    reuse <- !is.na(was) & same[a] & same[b]
    ra[reuse] <- old$pairs$ra[was[reuse]]
    rb[reuse] <- old$pairs$rb[was[reuse]]
  }
  local_rows <- function(r, bx1, bx2, by1, by2)
    as.vector(outer(bx1:bx2 - layout$x1[r] + 1L, (by1:by2 - layout$y1[r]) * layout$nx[r], `+`))
  for (q in seq_along(a)) {
    r <- a[q]
    if (!reuse[q]) {
      s <- b[q]
      bx1 <- max(layout$x1[r], layout$x1[s]); bx2 <- min(x2[r], x2[s])
      by1 <- max(layout$y1[r], layout$y1[s]); by2 <- min(y2[r], y2[s])
      ra[[q]] <- local_rows(r, bx1, bx2, by1, by2)
      rb[[q]] <- local_rows(s, bx1, bx2, by1, by2)
    }
    at[[q]] <- layout$pos[[r]][ra[[q]]]
  }
  up <- upper.tri(diag(6L), diag = TRUE)
  if (!is.null(old) && identical(a, old$pairs$a) && identical(b, old$pairs$b) && length(old$pos) == k) {
    pattern <- old$pairs$pattern
    order <- old$pairs$order
  } else {
    di <- c(row(up)[up])
    dj <- c(col(up)[up])
    rows <- c(rep(6L * (seq_len(k) - 1L), each = 21L) + di,
              rep(6L * (a - 1L), each = 36L) + rep.int(rep.int(1:6, 6L), length(a)))
    cols <- c(rep(6L * (seq_len(k) - 1L), each = 21L) + dj,
              rep(6L * (b - 1L), each = 36L) + rep.int(rep(1:6, each = 6L), length(a)))
    if (k <= .tdq_dense_bread_max) {
      # a dense bread: where each entry goes, above the diagonal and below
      np <- 6 * k
      pattern <- NULL
      order <- list(upper = (cols - 1) * np + rows, lower = (rows - 1) * np + cols, np = np)
    } else {
      # Every entry is in the upper triangle (the regions' own blocks on and
      # above the diagonal, a pair's with a < b) and none repeats, so a
      # sparse block's compressed columns are its entries sorted by column
      # and then row.
      order <- NULL
      pattern <- blocks_pattern(k, a, b, rows, cols, dense_max)
    }
  }
  list(a = a, b = b, ra = ra, rb = rb, at = at, upper = up, pattern = pattern, order = order)
}
