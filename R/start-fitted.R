# The fitted start (method "fit"): regions added where a fit of the ones
# before leaves the most, each addition refitted with the regions that
# share its part of the grid.  The state of the start (the regions, their
# terms on their windows and the sums of those over the grid) is changed in
# place, a region's window at a time, so that the work per region does not
# grow with k.  The refits are a few damped Gauss-Newton steps on the box
# that a group of regions covers, on block means where the regions are wide.

# Groups of regions whose boxes overlap, joined through shared neighbours
# (the connected parts of the overlap graph), as a list of region numbers.
# `among` limits the groups to those holding one of these regions.
overlap_groups <- function(B, among = seq_len(nrow(B))) {
  k <- nrow(B)
  parent <- seq_len(k)
  root <- function(i) { while (parent[i] != i) i <- parent[i]; i }
  ov <- box_overlaps(B[, "x1"], B[, "x2"], B[, "y1"], B[, "y2"])
  for (q in seq_along(ov$a)) {
    a <- root(ov$a[q])
    b <- root(ov$b[q])
    if (a != b) parent[max(a, b)] <- min(a, b)
  }
  r <- vapply(seq_len(k), root, 1L)
  groups <- split(seq_len(k), r)
  wanted <- logical(k)
  wanted[among] <- TRUE
  unname(groups[vapply(groups, function(g) any(wanted[g]), TRUE)])
}

# The regions that share a box with region i (i first).
box_neighbours <- function(B, i) {
  j <- which(spans_meet(B[, "x1"], B[, "x2"], B[i, "x1"], B[i, "x2"]) &
             spans_meet(B[, "y1"], B[, "y2"], B[i, "y1"], B[i, "y2"]))
  c(i, setdiff(j, i))
}

# A rough fit of a few regions on a box of the grid (y, w and the regions'
# parameters in the box's own coordinates), within [lo, hi]: at most
# `iter` Levenberg-Marquardt steps, each accepted where the library's sum
# of squares on the box falls, stopping once a step gains less than 1e-7
# of it.  The start makes hundreds of these refits, each of a dozen
# regions at most, and needs them only near the optimum: the fit's engine
# (gauss_newton_steps(), with its windows, its bounds held step by step,
# its test of convergence and the searches on the regions still moving)
# would cost more than the refit itself and bring nothing the fit that
# follows does not.  With `q`, each of several regions may be seen on its
# own box of Q <= q only (in the box's coordinates, following the region as
# it moves): its gradient (rough_linearisation()) and its term in the model
# whose sum of squares over the whole box judges the steps.
rough_box_fit <- function(th, y, w, nx, ny, lo, hi, iter, q = NULL) {
  check_box_memory(nx, ny, length(th))
  # The regions' own boxes pay where the dense products of the whole box,
  # (6 m)^2 / 2 for each of its points, cost more than a region's own box
  # does in calls (measured: about as much as 2e5 of those products): a
  # few regions on a small box take the dense G' W^-1 G, a dozen on a
  # large one their blocks.
  m <- length(th) %/% 6L
  own_boxes <- !is.null(q) && m > 1L && 18 * m^2 * nx * ny > 2e5 * m
  windowed <- own_boxes && windowed_pays(region_boxes(th, q, nx, ny, cover = TRUE), nx, ny)
  model <- function(th) {
    if (!windowed) return(c_gauss(th, nx, ny))
    Bt <- region_boxes(th, q, nx, ny, cover = TRUE)
    if (identical(Bt, B)) windowed_model(th, Bt, nx, ny, parts$rows) else windowed_model(th, Bt, nx, ny)
  }
  # the library's sum of squares of the data less the model, in its order
  ssq <- function(mod) c_ssqgauss(numeric(0), y - mod, w, nx, ny)
  lambda <- 1e-3
  sw <- 1 / sqrt(w)
  B <- parts <- NULL
  mod <- model(th)
  S <- ssq(mod)
  if (!is.finite(S)) return(list(par = th, objective = S))
  for (it in seq_len(iter)) {
    r <- y - mod
    if (!own_boxes) {
      G <- c_fderiv(th, nx, ny)
      g <- drop(crossprod(G, r / w))
      H <- crossprod(G * sw)
    } else {
      # the boxes follow the regions (a spread that grows takes its box
      # with it), and are laid out again only where they changed
      B_now <- region_boxes(th, q, nx, ny, cover = TRUE)
      if (!identical(B_now, B)) {
        B <- B_now
        parts <- box_parts(B, nx)
      }
      lin <- rough_linearisation(th, r / w, sw, parts)
      g <- lin$g
      H <- lin$H
    }
    d <- diag(H)
    d[!is.finite(d) | d <= 0] <- 1
    accepted <- FALSE
    while (lambda < 1e10) {
      step <- equilibrated_solve(H, g, d, lambda)
      if (!is.null(step)) {
        new <- pmin.int(pmax.int(th + step, lo), hi)
        mod_new <- model(new)
        Sn <- ssq(mod_new)
        if (is.finite(Sn) && Sn < S) {
          accepted <- TRUE
          done <- S - Sn <= 1e-7 * S
          th <- new
          S <- Sn
          mod <- mod_new
          lambda <- max(lambda / 3, 1e-7)
          break
        }
      }
      lambda <- lambda * 4
    }
    if (!accepted || done) break
  }
  list(par = th, objective = S)
}

# Whether the model of regions on a box of nx by ny points costs less as
# the sum of each one's term on its own box (a row x1, x2, y1, y2 of B):
# where that saves more points than its calls cost, each about as much as
# 3000 points of a region's term.  A dozen regions on the box of a group
# then cost what their boxes hold, not twelve times the group's box.
windowed_pays <- function(B, nx, ny) {
  m <- nrow(B)
  m * nx * ny - sum((B[, 2L] - B[, 1L] + 1) * (B[, 4L] - B[, 3L] + 1)) > 3000 * m
}

# The model of regions th on a box of nx by ny points, each region's term
# taken on its own box (a row x1, x2, y1, y2 of B, clipped to the box;
# `rows` its points as positions in the box) and nowhere else.
windowed_model <- function(th, B, nx, ny, rows = box_rows(B, nx)) {
  mod <- numeric(nx * ny)
  for (i in seq_len(nrow(B))) {
    p <- window_theta(th[(6L * i - 5L):(6L * i)], B[i, 1L], B[i, 3L])
    r <- rows[[i]]
    mod[r] <- mod[r] + c_gauss(p, B[i, 2L] - B[i, 1L] + 1, B[i, 4L] - B[i, 3L] + 1)
  }
  mod
}

# Each box's points (a row x1, x2, y1, y2 of B) as positions in a box of
# nx columns.
box_rows <- function(B, nx)
  lapply(seq_len(nrow(B)), function(r) box_index(B[r, 1L]:B[r, 2L], (B[r, 3L]:B[r, 4L] - 1L) * nx))

# What rough_linearisation() needs of the regions' boxes within a box of
# nx columns: each one's first column and row (x1, y1) and size (nx, ny),
# its points as positions in the box (`rows`), and for each pair (a, b) of
# boxes that overlap the overlap's points as rows of a's box (`ra`) and of
# b's (`rb`).
box_parts <- function(B, nx) {
  B <- matrix(as.integer(B), ncol = 4L)
  bnx <- B[, 2L] - B[, 1L] + 1L
  grid_rows <- function(x1, x2, y1, y2, off_x, off_y, width)
    box_index(x1:x2 - off_x, (y1:y2 - off_y) * width)
  ov <- overlapping_pairs(B)
  ra <- rb <- vector("list", length(ov$a))
  for (q in seq_along(ov$a)) {
    a <- ov$a[q]
    b <- ov$b[q]
    x1 <- max(B[a, 1L], B[b, 1L]); x2 <- min(B[a, 2L], B[b, 2L])
    y1 <- max(B[a, 3L], B[b, 3L]); y2 <- min(B[a, 4L], B[b, 4L])
    ra[[q]] <- grid_rows(x1, x2, y1, y2, B[a, 1L] - 1L, B[a, 3L], bnx[a])
    rb[[q]] <- grid_rows(x1, x2, y1, y2, B[b, 1L] - 1L, B[b, 3L], bnx[b])
  }
  list(x1 = B[, 1L], y1 = B[, 3L], nx = bnx, ny = B[, 4L] - B[, 3L] + 1L,
       rows = box_rows(B, nx),
       a = ov$a, b = ov$b, ra = ra, rb = rb)
}

# box_overlaps() of the rows x1, x2, y1, y2 of B: for the dozen boxes of
# a rough fit, every pair tested at once costs less than the sort that
# spares the test of all pairs of many; the same pairs, in the same order.
overlapping_pairs <- function(B) {
  m <- nrow(B)
  if (m > 12L) return(box_overlaps(B[, 1L], B[, 2L], B[, 3L], B[, 4L]))
  a <- rep(seq_len(m), each = m)
  b <- rep(seq_len(m), m)
  keep <- a < b & spans_meet(B[a, 1L], B[a, 2L], B[b, 1L], B[b, 2L]) & spans_meet(B[a, 3L], B[a, 4L], B[b, 3L], B[b, 4L])
  list(a = a[keep], b = b[keep])
}

# The gradient g = G' (r / w) and H = G' W^-1 G of a rough fit, each
# region's columns of G taken on its own box (box_parts()) and zero beyond
# it, where they are below 3.4e-4 of their largest: H is formed from the
# six by six blocks of each region and of each pair of regions whose boxes
# overlap, far fewer products than G' W^-1 G over the whole box of a group
# of regions.  `rw` is r / w and `sw` 1 / sqrt(w) on the whole box.
rough_linearisation <- function(th, rw, sw, parts) {
  m <- length(parts$rows)
  g <- numeric(6L * m)
  H <- matrix(0, 6L * m, 6L * m)
  Gs <- vector("list", m)
  for (i in seq_len(m)) {
    cols <- (6L * i - 5L):(6L * i)
    rows <- parts$rows[[i]]
    G <- c_fderiv(window_theta(th[cols], parts$x1[i], parts$y1[i]), parts$nx[i], parts$ny[i])
    g[cols] <- crossprod(G, rw[rows])
    Gs[[i]] <- G * sw[rows]
    H[cols, cols] <- crossprod(Gs[[i]])
  }
  for (q in seq_along(parts$a)) {
    ca <- (6L * parts$a[q] - 5L):(6L * parts$a[q])
    cb <- (6L * parts$b[q] - 5L):(6L * parts$b[q])
    Hab <- crossprod(Gs[[parts$a[q]]][parts$ra[[q]], , drop = FALSE], Gs[[parts$b[q]]][parts$rb[[q]], , drop = FALSE])
    H[ca, cb] <- Hab
    H[cb, ca] <- t(Hab)
  }
  list(g = g, H = H)
}

# The state of a start on an image z with weights w: the regions (a 6 by m
# matrix), each one's term on its window (`terms`), and their sum over the
# grid (`mod`); beside them the image smoothed with spread h (`sz`).  An
# environment, changed in place: the sum over the grid is updated on a
# region's window only, never copied.  The image is only ever read, at
# grid indices, so the state holds the caller's matrix itself.
start_state <- function(z, w, sign, sz, h) {
  st <- new.env(parent = emptyenv())
  st$z <- z
  st$w <- w
  st$dimx <- nrow(z)
  st$dimy <- ncol(z)
  st$sign <- sign
  st$P <- matrix(0, 6L, 0L)
  st$terms <- list()
  st$smoothed <- list()
  st$mod <- numeric(length(z))
  st$sz <- as.vector(sz)
  st$h <- h
  st
}

# A region smoothed with a Gaussian kernel of spread h: the covariances
# add.  (The kernel rows that the grid's edges cut short are not
# renormalised here as smooth_image() does; within 4 h of an edge the two
# differ, which a starting value can bear.)
smoothed_region <- function(p, h) {
  S <- region_cov(p)
  sx <- sqrt(S[1L, 1L] + h^2)
  sy <- sqrt(S[2L, 2L] + h^2)
  c(p[1:2], sx, sy, S[1L, 2L] / (sx * sy), p[6L])
}

# The regions' sum over the grid, each smoothed with the start's spread h:
# what they leave of the smoothed image is where the next regions are.
# Each region's smoothed term is kept (`st$smoothed`) until the region
# changes: a round of additions refits only the new regions and their
# neighbours, so most terms of the round before still hold.
smoothed_sum <- function(st) {
  smod <- numeric(length(st$z))
  kept <- st$smoothed
  length(kept) <- ncol(st$P)
  for (j in seq_len(ncol(st$P))) {
    sm <- kept[[j]]
    if (is.null(sm)) {
      sm <- region_term(smoothed_region(st$P[, j], st$h), st$dimx, st$dimy)
      kept[[j]] <- sm
    }
    smod[sm$idx] <- smod[sm$idx] + sm$m
  }
  st$smoothed <- kept
  smod
}

# Adds v to the regions' sum over the grid at the points idx, in place: the
# vector is taken out of the environment while it changes, since R copies
# a vector that an environment still holds before changing it.
add_to_sum <- function(st, idx, v) {
  mod <- st$mod
  st$mod <- NULL
  mod[idx] <- mod[idx] + v
  st$mod <- mod
  invisible(st)
}

# Region j set to p (or added, j one past the last), its term and the sum
# changed on its window.  The regions' matrix and lists, like the sum, are
# taken out of the environment while they change, so that a move of one
# region does not copy those of all k.
set_region <- function(st, j, p) {
  if (j <= ncol(st$P)) {
    old <- st$terms[[j]]
    add_to_sum(st, old$idx, -old$m)
  }
  wm <- region_term(p, st$dimx, st$dimy)
  add_to_sum(st, wm$idx, wm$m)
  P <- st$P
  st$P <- NULL
  if (j > ncol(P)) P <- cbind(P, p) else P[, j] <- p
  st$P <- P
  terms <- st$terms
  st$terms <- NULL
  terms[[j]] <- wm
  st$terms <- terms
  if (j <= length(st$smoothed)) {
    sm <- st$smoothed
    st$smoothed <- NULL
    sm[j] <- list(NULL)
    st$smoothed <- sm
  }
  invisible(st)
}

# The regions of P (6 by n) added after the last, with one widening of the
# regions' matrix and lists rather than one per region.
add_regions <- function(st, P) {
  m <- ncol(st$P)
  st$P <- cbind(st$P, P)
  terms <- st$terms
  st$terms <- NULL
  length(terms) <- m + ncol(P)
  for (i in seq_len(ncol(P))) {
    wm <- region_term(P[, i], st$dimx, st$dimy)
    add_to_sum(st, wm$idx, wm$m)
    terms[[m + i]] <- wm
  }
  st$terms <- terms
  invisible(st)
}

drop_region <- function(st, j) {
  old <- st$terms[[j]]
  add_to_sum(st, old$idx, -old$m)
  st$P <- st$P[, -j, drop = FALSE]
  st$terms[[j]] <- NULL
  if (j <= length(st$smoothed)) st$smoothed[[j]] <- NULL
  invisible(st)
}

# The regions `set` fitted again together on the union of their boxes, the
# other regions' terms held where they are.
refit_set <- function(st, set, iter) {
  B <- start_boxes(st$P[, set, drop = FALSE], st$dimx, st$dimy)
  x1 <- min(B[, "x1"]); x2 <- max(B[, "x2"])
  y1 <- min(B[, "y1"]); y2 <- max(B[, "y2"])
  nx <- x2 - x1 + 1L
  ny <- y2 - y1 + 1L
  idx <- box_index(x1:x2, (y1:y2 - 1L) * st$dimx)
  th <- as.vector(st$P[, set])
  shift <- rep(c(x1 - 1, y1 - 1, 0, 0, 0, 0), length(set))
  th_b <- th - shift
  # each region's term as the state holds it, on its own window only
  Bt <- region_boxes(th_b, .tdq_term_q, nx, ny, cover = TRUE)
  own <- if (windowed_pays(Bt, nx, ny)) windowed_model(th_b, Bt, nx, ny) else c_gauss(th_b, nx, ny)
  y <- st$z[idx] - (st$mod[idx] - own)
  big <- max(st$dimx, st$dimy)
  lo <- rep(c(-x1 + 1, -y1 + 1, 0.1, 0.1, -0.95, if (st$sign == "both") -Inf else 0), length(set))
  hi <- rep(c(st$dimx + 2 - x1, st$dimy + 2 - y1, big, big, 0.95, Inf), length(set))
  fit <- rough_box_fit(pmin.int(pmax.int(th_b, lo), hi), y, st$w[idx], nx, ny, lo, hi, iter, .tdq_term_q)
  if (!is.finite(fit$objective)) return(st)
  P <- matrix(fit$par + shift, 6L)
  for (i in seq_along(set)) st <- set_region(st, set[i], P[, i])
  st
}

# The new regions fitted with what they touch: each group of overlapping
# regions that holds a new one, as a whole where it has at most 12 regions
# (a few overlapping regions are fitted jointly, as they must be), and
# otherwise each new region with its own neighbours.
refit_new <- function(st, new, iter) {
  B <- start_boxes(st$P, st$dimx, st$dimy)
  for (g in overlap_groups(B, new)) {
    if (length(g) <= 12L) {
      st <- refit_set(st, g, iter)
    } else {
      for (i in intersect(new, g)) st <- refit_set(st, box_neighbours(B, i), iter)
    }
  }
  st
}

# Block means of an image over f by f blocks (a remainder at the far edges
# is dropped).
block_mean <- function(z, f) {
  mx <- nrow(z) %/% f
  my <- ncol(z) %/% f
  if (mx * f < nrow(z) || my * f < ncol(z)) z <- z[seq_len(mx * f), seq_len(my * f), drop = FALSE]
  # .colSums() on the values as they lie, f at a time: no copy of the grid
  a <- t(matrix(.colSums(z, f, mx * my * f), mx, my * f))
  t(matrix(.colSums(a, f, my * mx), my, mx)) / (f * f)
}

# Regions on the grid of f by f block means, back in the grid's units.
# Block b covers points f (b - 1) + 1 .. f b, centred on f b - (f - 1) / 2; a
# block mean is the region convolved with an f-point box, whose variance
# (f^2 - 1) / 12 is taken off each spread's square; block means are means,
# so the volume in block units is amp / f^2.
from_blocks <- function(p, f) {
  p <- matrix(p, nrow = 6L)
  cxy <- p[5L, ] * p[3L, ] * p[4L, ] * f^2
  sx <- sqrt(pmax(f^2 * p[3L, ]^2 - (f^2 - 1) / 12, 0.25))
  sy <- sqrt(pmax(f^2 * p[4L, ]^2 - (f^2 - 1) / 12, 0.25))
  as.vector(rbind(f * p[1L, ] - (f - 1) / 2, f * p[2L, ] - (f - 1) / 2, sx, sy,
                  pmax(-0.9, pmin(0.9, cxy / (sx * sy))), p[6L, ] * f^2))
}

# Regions added where a fit of the ones before leaves the most, and fitted
# again with what they touch after each addition: two regions closer than
# their spreads make one peak in the image, and only the residual of a fit
# shows that it is two.  Each round adds every peak of the residual that
# stands above the noise; when none does, it adds the residual's highest
# points, one at a time for a fit of up to 20 regions (where one addition
# can change what the residual shows everywhere) and half of what is
# missing at a time beyond that.  This runs on
# block means with blocks of about a third of the smaller spreads
# (measured on the peaks), where a fit costs f^2 times less than on the
# full grid.  `sz` is the image smoothed with spread `smooth` and `pk` its
# peaks (find_peaks()), as start_regions() found them.  The regions' table,
# or where the additions cannot go on, a sentence that says why.
start_fitted <- function(data, w, rel, k, smooth, spreads, thr, sign, sz, pk) {
  f <- 1L
  while (2 * f <= stats::quantile(spreads, 0.25) / 3 &&
         min(dim(data)) %/% (2 * f) >= 16L) f <- 2L * f
  z <- if (f > 1L) block_mean(data, f) else data
  wz <- if (f > 1L) as.vector(block_mean(matrix(w, nrow(data)), f)) else w
  rz <- if (f > 1L) as.vector(block_mean(matrix(rel, nrow(data)), f)) else rel
  tz <- if (length(thr) > 1L && f > 1L) as.vector(block_mean(matrix(thr, nrow(data)), f)) else thr
  # The residual is smoothed at about half the typical spread: a matched
  # filter for what a region leaves, under which the lobes left by two
  # regions fitted as one stand out of the noise and single noisy points
  # do not.
  h <- max(smooth, stats::median(spreads) / 2) / f
  # On the full grid at the peaks' own spread, the smoothed image is the
  # one the peaks were found on, and the first residual (before any region)
  # shows the peaks seen above the threshold, found already.
  same <- f == 1L && h == smooth
  st <- start_state(z, wz, sign, if (same) sz else weighted_smooth(z, rz, h), h)
  while (ncol(st$P) < k) {
    m <- ncol(st$P)
    missing <- k - m
    pk <- if (same && m == 0L && pk$seen > 0L) list(P = pk$P[, seq_len(pk$seen), drop = FALSE]) else
      find_peaks(st$sz - smoothed_sum(st), tz, missing, sign, below = if (k <= 20L) 1L else ceiling(missing / 2),
                 fill = FALSE, dimx = st$dimx, dimy = st$dimy)
    if (!ncol(pk$P))
      return(if (m == 0L) "the image shows no peak for a first region to fit" else
        sprintf("the residual of the first %d regions fitted shows no peak for region %d", m, m + 1L))
    new <- m + seq_len(ncol(pk$P))
    add_regions(st, vapply(seq_len(ncol(pk$P)), function(i) unsmooth(stats::setNames(pk$P[, i], .tdq_fields), h),
                           numeric(6)))
    # Only the last addition's fit needs to settle; the earlier ones only
    # have to leave a residual that shows where the next regions are.
    st <- refit_new(st, new, if (ncol(st$P) == k) 25L else 8L)
  }
  st <- swap_splits(st)
  theta <- as.vector(st$P)
  if (!all(is.finite(theta))) return("the fit of the regions left a parameter that is not finite")
  theta <- if (f > 1L) from_blocks(theta, f) else theta
  tab <- regions_table(theta)
  tab[order(-abs(tab$amp) / (tab$sx * tab$sy)), , drop = FALSE]
}
