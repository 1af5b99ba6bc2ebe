# The exchanges of the fitted start: a weak region given up for the split
# of a long one, where two regions closer than their spreads were taken for
# one.

# Two regions whose centres are closer than their spreads look like one
# elongated region, and a fit that took them for one spends a region on
# the noise instead.  So the weakest regions (those whose removal costs
# the least, measured on their windows) are offered in exchange for
# splitting others along their major axes; a few steps of a fit of the
# pair alone screen each exchange, and the best are fitted with their
# neighbours and kept where that fit ends lower.
split_region <- function(p) {
  S <- region_cov(p)
  e <- eigen(S, symmetric = TRUE)
  v <- e$vectors[, 1L]
  a <- sqrt(e$values[1L]) / 2
  S2 <- S - a^2 * tcrossprod(v)
  s2 <- sqrt(diag(S2))
  one <- c(0, 0, s2, S2[1, 2] / (s2[1] * s2[2]), p[6] / 2)
  c(p[1:2] + a * v, one[3:6], p[1:2] - a * v, one[3:6])
}

# The weighted sum of squares at the grid points idx.
box_ssq <- function(st, idx) sum((st$z[idx] - st$mod[idx])^2 / st$w[idx])

# Region w taken out (its amplitude set to 0, so that no region changes its
# number), region j split in two, and the split fitted with j's
# neighbours (with alone = TRUE, the pair alone, its neighbours held where
# they are).  Returns the change in the sum of squares, measured on the
# boxes of everything that moved, and what undoes it.
try_swap <- function(st, j, w, iter, alone = FALSE) {
  k <- ncol(st$P)
  set <- if (alone) j else setdiff(box_neighbours(start_boxes(st$P, st$dimx, st$dimy), j), w)
  pair <- split_region(st$P[, j])
  if (!all(is.finite(pair)) || any(abs(pair[c(5L, 11L)]) >= 1)) return(NULL)
  saved <- st$P[, c(set, w), drop = FALSE]
  # measured on the windows of what moves, which hold all but a vanishing
  # part of what a few steps of the fit change
  idx <- unique(unlist(lapply(unique(c(set, w, j)), function(i) st$terms[[i]]$idx)))
  before <- box_ssq(st, idx)
  gone <- st$P[, w]
  gone[6L] <- 0
  set_region(st, w, gone)
  set_region(st, j, pair[1:6])
  set_region(st, k + 1L, pair[7:12])
  refit_set(st, c(set, k + 1L), iter)
  delta <- box_ssq(st, idx) - before
  undo <- function() {
    drop_region(st, k + 1L)
    for (i in seq_along(c(set, w))) set_region(st, c(set, w)[i], saved[, i])
  }
  list(delta = delta, undo = undo, set = c(set, w))
}

swap_splits <- function(st, rounds = 2L) {
  k <- ncol(st$P)
  if (k < 2L) return(st)
  offer <- max(5L, ceiling(k / 20))
  known <- NULL
  for (pass in seq_len(rounds)) {
    # What removing each region would add to the sum of squares.
    cost <- vapply(seq_len(k), function(j) {
      wm <- st$terms[[j]]
      r <- st$z[wm$idx] - st$mod[wm$idx]
      sum(((r + wm$m)^2 - r^2) / st$w[wm$idx])
    }, 0)
    weak <- order(cost)
    # A pair taken for one region looks long: the ones with the longest
    # major axes are offered for splitting, each tried with the weakest
    # region gone, in a few steps of the fit.
    P <- st$P
    cxy <- P[5L, ] * P[3L, ] * P[4L, ]
    major <- (P[3L, ]^2 + P[4L, ]^2) / 2 + sqrt((P[3L, ]^2 - P[4L, ]^2)^2 / 4 + cxy^2)
    offered <- utils::head(setdiff(order(-major), weak[1L]), offer)
    reach <- screen_reach(P, st$dimx, st$dimy)
    apart <- apart_from(reach, offered, region_boxes(P[, weak[1L]], .tdq_term_q, st$dimx, st$dimy, cover = TRUE))
    gain <- rep(NA_real_, k)
    delta <- vapply(seq_along(offered), function(q) {
      j <- offered[q]
      # a screen of the round before stands where nothing it saw changed
      if (apart[q] && !is.null(known) && !is.na(known[j])) {
        gain[j] <<- known[j]
        return(known[j] + cost[weak[1L]])
      }
      t <- try_swap(st, j, weak[1L], 4L, alone = TRUE)
      d <- if (is.null(t)) Inf else t$delta
      if (!is.null(t)) t$undo()
      if (apart[q]) gain[j] <<- d - cost[weak[1L]]
      d
    }, 0)
    ok <- is.finite(delta) & delta < 0
    if (!any(ok)) break
    # The best exchange first, fitted to the end, and kept if the sum of
    # squares still falls; in a crowded image, more of them, each with the
    # next weakest region, away from the regions already changed.  Giving up
    # another region than the one screened with costs what removing it
    # costs more: an exchange whose screening gain does not cover that is
    # not fitted.
    changed <- FALSE
    touched <- integer(0)
    gone <- integer(0)
    moved <- integer(0)
    free_weak <- weak
    for (j in offered[ok][order(delta[ok])]) {
      if (j %in% touched) next
      free_weak <- setdiff(free_weak, c(touched, gone, j))
      if (!length(free_weak)) break
      if (delta[offered == j] + cost[free_weak[1L]] - cost[weak[1L]] >= 0) next
      t <- try_swap(st, j, free_weak[1L], 25L)
      if (!is.null(t)) moved <- c(moved, t$set)
      if (is.null(t) || !is.finite(t$delta) || t$delta >= 0) {
        if (!is.null(t)) t$undo()
        if (k <= 20L) break
        next
      }
      changed <- TRUE
      gone <- c(gone, free_weak[1L])
      touched <- c(touched, t$set, ncol(st$P))
      if (k <= 20L) break
    }
    if (!changed) break
    for (w in sort(gone, decreasing = TRUE)) drop_region(st, w)
    known <- screens_kept(gain, reach, moved, gone, st, k)
    k <- ncol(st$P)
  }
  st
}

# Where a screen of region j looks (what try_swap() reads and measures:
# its window and the boxes of its halves), as boxes of six spreads, for
# every region of P.
screen_reach <- function(P, dimx, dimy) region_boxes(P, 36, dimx, dimy, cover = TRUE)

# For each offered region, whether its screen's reach misses box b (a row
# x1, x2, y1, y2): then a screen's change in the sum of squares is the
# split's own plus what removing the region of b costs on its window.
apart_from <- function(reach, offered, b)
  !(spans_meet(reach[offered, 1L], reach[offered, 2L], b[1L], b[2L]) &
    spans_meet(reach[offered, 3L], reach[offered, 4L], b[3L], b[4L]))

# The split gains of a round's screens that the next round can take as
# they are, renumbered after the regions `gone` were dropped (NA for the
# others and for the regions added): those whose reach (boxes of the
# round, `reach`) misses every region that an exchange moved, before and
# after it moved.  k is the number of regions the round began with.
screens_kept <- function(gain, reach, moved, gone, st, k) {
  moved <- unique(c(moved, gone))
  now <- setdiff(moved, gone)
  now <- now - vapply(now, function(i) sum(gone < i), 0L)
  now <- c(now, seq_len(ncol(st$P))[seq_len(ncol(st$P)) > k - length(gone)])
  boxes <- rbind(reach[moved, , drop = FALSE], screen_reach(st$P[, now, drop = FALSE], st$dimx, st$dimy))
  for (b in seq_len(nrow(boxes))) {
    hit <- spans_meet(reach[, 1L], reach[, 2L], boxes[b, 1L], boxes[b, 2L]) &
      spans_meet(reach[, 3L], reach[, 4L], boxes[b, 3L], boxes[b, 4L])
    gain[hit] <- NA_real_
  }
  gain[gone] <- NA_real_
  kept <- rep(NA_real_, ncol(st$P))
  stay <- setdiff(seq_len(k), gone)
  kept[seq_along(stay)] <- gain[stay]
  kept
}
