# What the search forms on the regions' windows (the layout, windows.R):
# the model on the union of the windows, each region's gradient block on
# its own window, the score G' W^-1 r and the bread G' W^-1 G from those
# blocks.  Every sum runs over the points of one window or of the overlap
# of two, in the windows' own order, so that a layout gives the same bits
# however it was built.

# The model on the union's points: each region's values on its window,
# added in region order.
model_on_union <- function(theta, layout) {
  m <- numeric(length(layout$rows))
  for (r in seq_along(layout$pos)) {
    if (!layout$npts[r]) next
    th <- window_theta(theta[(6L * r - 5L):(6L * r)], layout$x1[r], layout$y1[r])
    p <- layout$pos[[r]]
    m[p] <- m[p] + c_gauss(th, layout$nx[r], layout$ny[r])
  }
  m
}

# Region r's six gradient columns on its window alone, from fderiv with
# the window as a grid of its own: npts by 6, rows in the window's order.
window_block <- function(theta, layout, r) {
  th <- window_theta(theta[(6L * r - 5L):(6L * r)], layout$x1[r], layout$y1[r])
  c_fderiv(th, layout$nx[r], layout$ny[r])
}

# Every region's block (NULL for an empty window), or with `active` the
# blocks of those regions only (NULL for the others).
window_blocks <- function(theta, layout, active = NULL) {
  if (6 * max(layout$npts) > .tdq_int_max)
    tdq_fail(sprintf("a region's window holds %.0f points, too many for one gradient call", max(layout$npts)))
  want <- layout$npts > 0
  if (!is.null(active)) want <- want & seq_along(want) %in% active
  lapply(seq_along(layout$pos), function(r) if (want[r]) window_block(theta, layout, r))
}

# The gradient on the windows as one sparse matrix over the union's points
# (rows in the order of layout$rows, one column per parameter).
window_gradient <- function(theta, layout, blocks = window_blocks(theta, layout)) {
  npts <- layout$npts
  if (6 * sum(as.double(npts)) > .tdq_int_max)
    tdq_fail(sprintf("the regions' windows hold %.0f gradient values, more than 32-bit indices reach",
                     6 * sum(as.double(npts))))
  k <- length(npts)
  ends <- cumsum(6L * npts)
  first <- ends - 6L * npts
  p <- c(0L, rep(first, each = 6L) + rep(npts, each = 6L) * rep.int(1:6, k))
  i <- unlist(lapply(seq_len(k), function(r) rep.int(layout$pos[[r]] - 1L, 6L)))
  methods::new(sparse_class(), i = as.integer(i), p = as.integer(p), x = as.double(unlist(blocks)),
               Dim = c(length(layout$rows), 6L * k))
}

# The cross-terms of the regions' columns with the background's, G_r' W^-1 X
# on each region's window: 6 k by nb.
background_border <- function(blocks, layout) {
  nb <- ncol(layout$X)
  do.call(rbind, lapply(seq_along(blocks), function(r) {
    if (is.null(blocks[[r]])) return(matrix(0, 6L, nb))
    p <- layout$pos[[r]]
    crossprod(blocks[[r]], layout$X[p, , drop = FALSE] / layout$w[p])
  }))
}

# G' v from the regions' blocks, v given on the union's points.
window_score <- function(blocks, layout, v) {
  unlist(lapply(seq_along(blocks), function(r)
    if (is.null(blocks[[r]])) numeric(6L) else drop(crossprod(blocks[[r]], v[layout$pos[[r]]]))))
}

# G' W^-1 G from the regions' blocks as a symmetric sparse matrix: a block
# for each region from its own window, and one for each pair of regions
# from the points where their windows overlap, written into the pattern
# of the layout's pairs.
bread_windows <- function(blocks, layout) {
  pr <- layout$pairs
  w <- layout$w
  # One weight for every point (the usual case) is divided out once, at
  # the end, instead of scaling every block.
  w1 <- if (length(w) && all(w == w[1L])) w[1L]
  sw <- if (is.null(w1)) 1 / sqrt(w)
  own <- lapply(seq_along(blocks), function(r) {
    if (is.null(blocks[[r]])) return(numeric(21L))
    G <- if (is.null(w1)) blocks[[r]] * sw[layout$pos[[r]]] else blocks[[r]]
    crossprod(G)[pr$upper]
  })
  both <- lapply(seq_along(pr$a), function(q) {
    if (is.null(blocks[[pr$a[q]]]) || is.null(blocks[[pr$b[q]]])) return(numeric(36L))
    Gb <- blocks[[pr$b[q]]][pr$rb[[q]], , drop = FALSE]
    crossprod(blocks[[pr$a[q]]][pr$ra[[q]], , drop = FALSE],
              if (is.null(w1)) Gb / w[pr$at[[q]]] else Gb)
  })
  H <- pr$pattern
  H@x <- c(unlist(own), unlist(both))[pr$order]
  if (is.null(w1)) H else H / w1
}
