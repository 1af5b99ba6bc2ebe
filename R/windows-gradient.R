# What the search forms on the regions' windows (the layout, windows.R):
# the model on the union of the windows, each region's gradient block on
# its own window, the score G' W^-1 r and the bread G' W^-1 G from those
# blocks.  Every sum runs over the points of one window or of the overlap
# of two, in the windows' own order, so that a layout gives the same bits
# however it was built.

# Whether each region's six parameters (the columns of p, 6 by k) are bit
# for bit those in `old`: equal, and of the same sign where zero.
same_regions <- function(p, old) {
  eq <- p == old
  eq[is.na(eq)] <- FALSE
  z <- which(eq & p == 0)
  eq[z] <- 1 / p[z] == 1 / old[z]
  colSums(!eq) == 0L
}

# Which regions kept both their parameters (the columns of p) and their
# windows since `known` was formed (NULL: none): what a region gives on
# its window depends on nothing else, whatever the union around it.
unchanged_regions <- function(p, layout, known) {
  k <- ncol(p)
  if (is.null(known) || ncol(known$theta) != k) return(logical(k))
  same_regions(p, known$theta) & known$x1 == layout$x1 & known$y1 == layout$y1 &
    known$nx == layout$nx & known$ny == layout$ny
}

# The model on the union's points: each region's values on its window,
# added in region order.  `values`, each region's values with its
# parameters and window, are returned for the next call (`known`): a
# region whose parameters and window have not changed keeps its values
# instead of being evaluated again, and the sum is formed in the same
# order.
model_on_union <- function(theta, layout, known = NULL) {
  p <- matrix(as.double(theta), 6L)
  keep <- unchanged_regions(p, layout, known)
  v <- if (any(keep)) known$v else vector("list", ncol(p))
  m <- numeric(length(layout$rows))
  for (r in seq_len(ncol(p))) {
    if (!layout$npts[r]) next
    if (!keep[r]) v[[r]] <- c_gauss(window_theta(p[, r], layout$x1[r], layout$y1[r]), layout$nx[r], layout$ny[r])
    q <- layout$pos[[r]]
    m[q] <- m[q] + v[[r]]
  }
  list(model = m, values = c(layout[c("x1", "y1", "nx", "ny")], list(theta = p, v = v)))
}

# Region r's six gradient columns on its window alone, from fderiv with
# the window as a grid of its own: npts by 6, rows in the window's order.
window_block <- function(theta, layout, r) {
  th <- window_theta(theta[(6L * r - 5L):(6L * r)], layout$x1[r], layout$y1[r])
  c_fderiv(th, layout$nx[r], layout$ny[r])
}

# Every region's block (NULL for an empty window), or with `active` the
# blocks of those regions only (NULL for the others).  `known`, what an
# earlier call returned (with the bread's entries then, bread_windows()):
# the regions whose parameters and windows have not changed keep their
# blocks (`keep`), and the bread its entries of them.
window_blocks <- function(theta, layout, active = NULL, known = NULL) {
  if (6 * max(layout$npts) > .tdq_int_max)
    tdq_fail(sprintf("a region's window holds %.0f points, too many for one gradient call", max(layout$npts)))
  want <- layout$npts > 0
  if (!is.null(active)) want <- want & seq_along(want) %in% active
  p <- matrix(as.double(theta), 6L)
  keep <- if (!is.null(known) && identical(known$want, want)) unchanged_regions(p, layout, known) else
    logical(length(want))
  blocks <- if (any(keep)) known$blocks else vector("list", length(want))
  for (r in which(want & !keep)) blocks[[r]] <- window_block(theta, layout, r)
  c(layout[c("x1", "y1", "nx", "ny")],
    list(theta = p, want = want, blocks = blocks, keep = keep, before = if (any(keep)) known$bread))
}

# The gradient on the windows as one sparse matrix over the union's points
# (rows in the order of layout$rows, one column per parameter).
window_gradient <- function(theta, layout, blocks = window_blocks(theta, layout)$blocks) {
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

# G' W^-1 G from the regions' blocks as a symmetric matrix in blocks, one
# for each connected group of overlapping windows (dense for a few
# regions, window_pairs()): a block
# for each region from its own window, and one for each pair of regions
# from the points where their windows overlap, written into the pattern
# of the layout's pairs.  Returned with its entries in the pattern's
# order before it is sorted and the pairs they belong to (`known`), so
# that a bread formed again, given them as `before` and the regions whose
# blocks were kept (`keep`, window_blocks()), copies the entries of those
# regions and of the pairs of two of them (the same points, weights and
# blocks, so the same numbers) and forms only the rest.
bread_windows <- function(blocks, layout, keep = NULL, before = NULL) {
  pr <- layout$pairs
  w <- layout$w
  k <- length(blocks)
  # One weight for every point (the usual case) is divided out once, at
  # the end, instead of scaling every block.
  w1 <- if (length(w) && all(w == w[1L])) w[1L]
  sw <- if (is.null(w1)) 1 / sqrt(w)
  entries <- numeric(21L * k + 36L * length(pr$a))
  # (entries formed with the weights divided out are not those formed with
  # the weights in)
  if (is.null(before) || !identical(before$w1, w1)) keep <- logical(k)
  kept <- which(keep)
  if (length(kept)) {
    at <- as.vector(outer(seq_len(21L), 21L * (kept - 1L), "+"))
    entries[at] <- before$entries[at]
  }
  redo <- rep(TRUE, length(pr$a))
  both <- which(keep[pr$a] & keep[pr$b])
  if (length(both)) {
    was <- match((pr$a[both] - 1) * k + pr$b[both], (before$a - 1) * k + before$b)
    both <- both[!is.na(was)]
    was <- was[!is.na(was)]
    entries[as.vector(outer(seq_len(36L), 21L * k + 36L * (both - 1L), "+"))] <-
      before$entries[as.vector(outer(seq_len(36L), 21L * k + 36L * (was - 1L), "+"))]
    redo[both] <- FALSE
  }
  for (r in which(!keep)) {
    if (is.null(blocks[[r]])) next
    G <- if (is.null(w1)) blocks[[r]] * sw[layout$pos[[r]]] else blocks[[r]]
    entries[21L * (r - 1L) + seq_len(21L)] <- crossprod(G)[pr$upper]
  }
  for (q in which(redo)) {
    if (is.null(blocks[[pr$a[q]]]) || is.null(blocks[[pr$b[q]]])) next
    Gb <- blocks[[pr$b[q]]][pr$rb[[q]], , drop = FALSE]
    entries[21L * k + 36L * (q - 1L) + seq_len(36L)] <-
      crossprod(blocks[[pr$a[q]]][pr$ra[[q]], , drop = FALSE], if (is.null(w1)) Gb / w[pr$at[[q]]] else Gb)
  }
  if (is.null(pr$pattern)) {
    H <- matrix(0, pr$order$np, pr$order$np)
    H[pr$order$lower] <- entries
    H[pr$order$upper] <- entries
  } else {
    blocks <- lapply(pr$pattern$parts, function(pt) {
      v <- entries[pt$ent]
      if (!is.null(pt$sparse)) {
        B <- pt$sparse
        B@x <- v
        return(B)
      }
      B <- matrix(0, pt$np, pt$np)
      B[pt$lower] <- v
      B[pt$upper] <- v
      B
    })
    H <- new_blocks(pr$pattern$np, pr$pattern$groups, blocks)
  }
  list(bread = if (is.null(w1)) H else sym_divide(H, w1),
       known = list(entries = entries, a = pr$a, b = pr$b, w1 = w1))
}
