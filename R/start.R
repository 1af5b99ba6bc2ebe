# Starting values for a fit: k regions found in a smoothed image, each
# measured and fitted on its own part of the grid, so that the work per
# region does not grow with k.
#
# The model has no background term, so the data are taken to be
# background-subtracted and the regions to be bumps above zero (or, with
# sign = "both", bumps and dips).  The image is smoothed with a Gaussian
# kernel of spread `smooth`, each point counting by its weight (points
# whose variance is far above the typical one, such as a hot pixel given a
# huge variance, count for next to nothing).  Its local maxima above a
# threshold set by the noise are the peaks it can see, all found in one
# pass.  They are taken brightest first; each is shaped from its own
# neighbourhood (centre, spreads, correlation and height from a quadratic
# fitted to the logarithm of the image over the peak's top, where a
# Gaussian is exactly quadratic) and subtracted on its window, so that a
# bump on the flank of a brighter region is seen for what is left of it.
#
# Those peaks cannot tell two regions closer than their spreads from one.
# So by default (method "fit") they only set the scale, and the regions are
# then added where a fit of the ones before leaves the most (start_fitted):
# all the residual's peaks above the threshold at once, then, while k is
# not reached, its highest peaks below it, each time refitting only the
# new regions and the regions that share their part of the grid.

# A region's density and its derivatives fall below 3.4e-4 of its peak
# beyond Q = 16, four spreads from its centre: what a starting value must
# match lies inside that box.  (The model's own windows, region_windows(),
# reach to Q = 80, where nothing a sum of doubles can see is left.)
.tdq_start_q <- 16

# A peak counts as seen when it stands this many noise standard deviations
# of the image above zero.  The noise of the image itself bounds that of
# its smoothing (a weighted mean of points never varies more than its most
# variable point), so on the smoothed image this is at least 5 of its own
# standard deviations: no more than a few noise peaks in a million points.
.tdq_start_z <- 5

# The noise level of an image from the image alone: 1.4826 times the
# median absolute deviation of its high-pass (the image less its smoothing
# at spread 1) over the points that count.  The regions are smooth, so the
# high-pass is mostly noise, and the median ignores the regions' share of
# it.  For white noise this is the noise's standard deviation; spatially
# correlated noise keeps less of itself in the high-pass (noise smoothed
# with spread 1, about 0.7 of its sd), about as much as a smoothing at the
# start's spread leaves, which is what the threshold is for.
image_noise <- function(data, rel) {
  hp <- data - smooth_image(data, 1)
  v <- hp[rel >= 0.5]
  if (!length(v)) return(0)
  # White noise of sd 1 leaves sd sqrt(1 - 2 k0 + sum k^2) in the
  # high-pass, k the kernel's weights and k0 its centre's (0.87).
  k <- kernel_band(1e6, 1)
  k <- k / sum(k)
  k0 <- max(k)^2
  1.4826 * stats::median(abs(v - stats::median(v))) / sqrt(1 - 2 * k0 + sum(k^2)^2)
}

# The standard deviation of the average of the trials at every point, from
# their spread about it: what tdq_fit() gives tdq_start() as `noise`.
trial_noise <- function(trials, avg) {
  nt <- dim(trials)[3L]
  # on deviations divided by a power of two near the data's size, so that
  # their squares stay within double range whatever the data's units
  cy <- pow2(max(abs(avg)))
  acc <- 0
  for (t in seq_len(nt)) acc <- acc + ((trials[, , t] - avg) / cy)^2
  sqrt(acc / ((nt - 1) * nt)) * cy
}

# The starting values' smoothing reaches 5 spreads: what lies further
# weighs less than 4e-6 of the centre, far below what a start can use.
.tdq_start_reach <- 5

# A Gaussian smoothing in which every point counts by `rel` (1 for a point
# of the typical variance or less, less for noisier ones): the smoothing
# of rel * z over that of rel.  Where rel is 1 everywhere it is
# smooth_image() itself.
weighted_smooth <- function(z, rel, h) {
  if (all(rel == 1)) return(smooth_image(z, h, .tdq_start_reach))
  num <- smooth_image(z * rel, h, .tdq_start_reach)
  den <- smooth_image(matrix(rel, nrow(z)), h, .tdq_start_reach)
  out <- num / den
  out[!(den > 1e-12)] <- 0
  out
}

# The points of img (a dimx by dimy grid, as a vector or matrix) that are
# peaks: at or above thr (a number or one per point) and above their eight
# neighbours (at or above the ones that come later in the grid's order, so
# a plateau gives one peak, not none), highest first.  With both = TRUE the
# dips below -thr count too.  With `top`, only the `top` highest points
# above thr are looked at (a cheap pass where few peaks are wanted).
local_peaks <- function(img, thr, both = FALSE, dimx = nrow(img), dimy = length(img) %/% dimx,
                        top = Inf) {
  one <- function(v) {
    i <- which(v >= thr & v > 0)
    if (length(i) > top) {
      cut <- sort(v[i], partial = length(i) - top + 1L)[length(i) - top + 1L]
      i <- i[v[i] >= cut]
    }
    # each neighbour in turn, keeping only the points that beat it: most
    # points are out after the first two
    for (oy in -1:1) for (ox in -1:1) {
      if (!length(i) || (ox == 0L && oy == 0L)) next
      x <- (i - 1L) %% dimx + ox
      y <- (i - 1L) %/% dimx + oy
      inside <- x >= 0L & x < dimx & y >= 0L & y < dimy
      vn <- rep(-Inf, length(i))
      vn[inside] <- v[i[inside] + ox + oy * dimx]
      later <- oy > 0L || (oy == 0L && ox > 0L)
      i <- i[if (later) v[i] >= vn else v[i] > vn]
    }
    i
  }
  v <- as.vector(img)
  i <- one(v)
  if (both) i <- c(i, one(-v))
  i[order(-abs(v[i]))]
}

# Half-maximum width of a profile around position i, in grid units, as the
# spread of a Gaussian with the same width.
profile_spread <- function(v, i) {
  half <- v[i] / 2
  walk <- function(step) {
    j <- i
    while (j + step >= 1L && j + step <= length(v) && v[j + step] > half) j <- j + step
    if (j + step < 1L || j + step > length(v)) return(abs(j - i) + 0.5)
    # linear interpolation between the last point above and the first below
    abs(j - i) + (v[j] - half) / (v[j] - v[j + step])
  }
  (walk(-1L) + walk(1L)) / (2 * sqrt(2 * log(2)))
}

# How far a profile stays above half the peak at i, going one way, and
# stopping where it rises again (the saddle towards a neighbour).
half_reach <- function(v, i, step) {
  half <- v[i] / 2
  j <- i
  while (j + step >= 1L && j + step <= length(v) && v[j + step] > half && v[j + step] <= v[j])
    j <- j + step
  abs(j - i)
}

# The quadratic whose exponential fits the values sw at the rows of X,
# weighted by sw; NULL where it cannot be solved.  (A helper of its own:
# the handler would otherwise keep peak_shape()'s frame, and with it the
# image it reads, alive, and R would copy the image at its next change.)
log_quadratic <- function(X, sw) {
  cf <- tryCatch(qr.coef(qr(X * sw), log(sw) * sw), error = function(e) NULL)
  if (is.null(cf) || !all(is.finite(cf))) NULL else cf
}

# The region whose top best matches the image `img` around its peak at
# (px, py), as a parameter vector of the image's own (smoothed) shape:
# log img is fitted by a quadratic over the points above half the peak,
# weighted by img^2 (the log's error shrinks as the value grows), within an
# ellipse reaching past the half-maximum widths along x and y.  Where the
# top is too small or the quadratic no peak, the half-maximum widths alone
# give an axis-aligned region.  With s = -1 the peak is a dip of img,
# shaped as a peak of -img, and the amplitude comes out negative.
peak_shape <- function(img, px, py, s = 1, dimx = nrow(img), dimy = ncol(img)) {
  v <- s * img[px + (py - 1L) * dimx]
  col <- s * img[(py - 1L) * dimx + seq_len(dimx)]
  row <- s * img[px + (seq_len(dimy) - 1L) * dimx]
  rx <- max(1L, min(half_reach(col, px, -1L), half_reach(col, px, 1L)))
  ry <- max(1L, min(half_reach(row, py, -1L), half_reach(row, py, 1L)))
  ax <- ceiling(1.6 * rx) + 1
  ay <- ceiling(1.6 * ry) + 1
  xs <- max(1L, px - ax):min(dimx, px + ax)
  ys <- max(1L, py - ay):min(dimy, py + ay)
  win <- s * img[as.vector(outer(xs, (ys - 1L) * dimx, `+`))]
  dx <- rep(xs - px, length(ys))
  dy <- rep(ys - py, each = length(xs))
  use <- win > v / 2 & (dx / ax)^2 + (dy / ay)^2 <= 1
  shape <- NULL
  if (sum(use) >= 12L) {
    X <- cbind(1, dx, dy, dx^2, dx * dy, dy^2)[use, , drop = FALSE]
    sw <- win[use]
    cf <- log_quadratic(X, sw)
    if (!is.null(cf)) {
      P <- -2 * matrix(c(cf[4], cf[5] / 2, cf[5] / 2, cf[6]), 2, 2)
      if (P[1, 1] > 0 && det(P) > 0) {
        S <- solve(P)
        off <- drop(S %*% cf[2:3])
        sd <- sqrt(diag(S))
        if (all(abs(off) <= c(ax, ay)) && all(sd >= 0.3 & sd <= 4 * c(ax, ay))) {
          height <- exp(cf[1] + sum(cf[2:3] * off) / 2)
          shape <- c(px + off[1], py + off[2], sd, S[1, 2] / (sd[1] * sd[2]), height)
        }
      }
    }
  }
  if (is.null(shape))
    shape <- c(px, py, profile_spread(col, px), profile_spread(row, py), 0, v)
  rho <- max(-0.95, min(0.95, shape[5]))
  c(x0 = shape[1], y0 = shape[2], sx = shape[3], sy = shape[4], rho = rho,
    amp = s * shape[6] * 2 * pi * shape[3] * shape[4] * sqrt(1 - rho^2))
}

# A shape measured on an image smoothed with spread h, as the region
# before the smoothing: their covariances add, so the kernel's is taken off.
unsmooth <- function(p, h) {
  S <- region_cov(p)
  p[["sx"]] <- sqrt(max(S[1L, 1L] - h^2, 0.25))
  p[["sy"]] <- sqrt(max(S[2L, 2L] - h^2, 0.25))
  p[["rho"]] <- max(-0.9, min(0.9, S[1L, 2L] / (p[["sx"]] * p[["sy"]])))
  p
}

# ---- the regions' parts of the grid ----------------------------------------

# One region's model on its own window: the grid indices of the window and the
# values there (gauss called on the window as a grid of its own).
region_model <- function(p, dimx, dimy) {
  # region_windows() for one region, without building its data frame
  h <- sqrt(.tdq_window_q)
  x1 <- max(1, ceiling(p[1L] - h * p[3L]))
  x2 <- min(dimx, floor(p[1L] + h * p[3L]))
  y1 <- max(1, ceiling(p[2L] - h * p[4L]))
  y2 <- min(dimy, floor(p[2L] + h * p[4L]))
  if (x2 < x1 || y2 < y1) return(list(idx = integer(0), m = numeric(0)))
  th <- window_theta(p, x1, y1)
  list(idx = as.vector(outer(as.integer(x1):as.integer(x2), (as.integer(y1):as.integer(y2) - 1L) * dimx, `+`)),
       m = c_gauss(th, x2 - x1 + 1, y2 - y1 + 1))
}

# The box a starting value must match (Q <= 16), clipped to the grid:
# x1, x2, y1, y2 for every column of the 6 by k matrix P.
fit_boxes <- function(P, dimx, dimy) {
  h <- sqrt(.tdq_start_q)
  cbind(x1 = pmax(1, pmin(dimx, floor(P[1L, ] - h * P[3L, ]))),
        x2 = pmin(dimx, pmax(1, ceiling(P[1L, ] + h * P[3L, ]))),
        y1 = pmax(1, pmin(dimy, floor(P[2L, ] - h * P[4L, ]))),
        y2 = pmin(dimy, pmax(1, ceiling(P[2L, ] + h * P[4L, ]))))
}

# The points within one spread (Mahalanobis) of a region's centre, as grid
# indices, looked for in its box only.
core_index <- function(p, dimx, dimy) {
  b <- fit_boxes(matrix(p, 6L), dimx, dimy)
  xs <- b[1L]:b[2L]
  ys <- b[3L]:b[4L]
  u <- (rep(xs, length(ys)) - p[1]) / p[3]
  v <- (rep(ys, each = length(xs)) - p[2]) / p[4]
  inside <- (u^2 - 2 * p[5] * u * v + v^2) / (1 - p[5]^2) <= 1
  (rep(xs, length(ys)) + (rep(ys, each = length(xs)) - 1L) * dimx)[inside]
}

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
  unname(groups[vapply(groups, function(g) any(g %in% among), TRUE)])
}

# The regions that share a box with region i (i first).
box_neighbours <- function(B, i) {
  j <- which(B[, "x1"] <= B[i, "x2"] & B[, "x2"] >= B[i, "x1"] &
             B[, "y1"] <= B[i, "y2"] & B[, "y2"] >= B[i, "y1"])
  c(i, setdiff(j, i))
}

# ---- a small search on a box of the grid ------------------------------------

# Levenberg-Marquardt for a few regions on a box of the grid (y, w and the
# regions' parameters in the box's own coordinates), within [lo, hi].  It
# serves the start only: a few steps that bring the regions near the
# optimum, judged by the library's sum of squares on the box.
box_search <- function(th, y, w, nx, ny, lo, hi, iter) {
  check_box_memory(nx, ny, length(th))
  S <- c_ssqgauss(th, y, w, nx, ny)
  if (!is.finite(S)) return(list(par = th, objective = S))
  lambda <- 1e-3
  sw <- 1 / sqrt(w)
  for (it in seq_len(iter)) {
    G <- c_fderiv(th, nx, ny)
    r <- y - c_gauss(th, nx, ny)
    g <- drop(crossprod(G, r / w))
    H <- crossprod(G * sw)
    d <- diag(H)
    d[!is.finite(d) | d <= 0] <- 1
    accepted <- FALSE
    while (lambda < 1e10) {
      step <- equilibrated_solve(H, g, d, lambda)
      if (!is.null(step)) {
        new <- pmin(pmax(th + step, lo), hi)
        Sn <- c_ssqgauss(new, y, w, nx, ny)
        if (is.finite(Sn) && Sn < S) {
          accepted <- TRUE
          done <- S - Sn <= 1e-7 * S
          th <- new
          S <- Sn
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

# The state of a start on an image z with weights w: the regions (a 6 by m
# matrix), each one's model on its window, and their sum over the grid.  An
# environment, changed in place: the sum over the grid is updated on a
# region's window only, never copied.
start_state <- function(z, w, sign, sz, h) {
  st <- new.env(parent = emptyenv())
  st$z <- as.vector(z)
  st$w <- w
  st$dimx <- nrow(z)
  st$dimy <- ncol(z)
  st$sign <- sign
  st$P <- matrix(0, 6L, 0L)
  st$models <- list()
  st$mod <- numeric(length(z))
  st$sz <- as.vector(sz)
  st$h <- h
  st$smodels <- list()
  st$smod <- numeric(length(z))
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

# Adds v to the sum `what` (mod or smod) at the points idx, in place: the
# vector is taken out of the environment while it changes, since R copies
# a vector that an environment still holds before changing it.
add_model <- function(st, what, idx, v) {
  mod <- st[[what]]
  st[[what]] <- NULL
  mod[idx] <- mod[idx] + v
  st[[what]] <- mod
  invisible(st)
}

set_region <- function(st, j, p) {
  if (j <= ncol(st$P)) {
    old <- st$models[[j]]
    add_model(st, "mod", old$idx, -old$m)
    old <- st$smodels[[j]]
    add_model(st, "smod", old$idx, -old$m)
  }
  wm <- region_model(p, st$dimx, st$dimy)
  add_model(st, "mod", wm$idx, wm$m)
  sm <- region_model(smoothed_region(p, st$h), st$dimx, st$dimy)
  add_model(st, "smod", sm$idx, sm$m)
  if (j > ncol(st$P)) st$P <- cbind(st$P, p) else st$P[, j] <- p
  st$models[[j]] <- wm
  st$smodels[[j]] <- sm
  invisible(st)
}

drop_region <- function(st, j) {
  old <- st$models[[j]]
  add_model(st, "mod", old$idx, -old$m)
  old <- st$smodels[[j]]
  add_model(st, "smod", old$idx, -old$m)
  st$P <- st$P[, -j, drop = FALSE]
  st$models[[j]] <- NULL
  st$smodels[[j]] <- NULL
  invisible(st)
}

# The regions `set` fitted again together on the union of their boxes, the
# other regions' models held where they are.
refit_set <- function(st, set, iter) {
  B <- fit_boxes(st$P[, set, drop = FALSE], st$dimx, st$dimy)
  x1 <- min(B[, "x1"]); x2 <- max(B[, "x2"])
  y1 <- min(B[, "y1"]); y2 <- max(B[, "y2"])
  nx <- x2 - x1 + 1L
  ny <- y2 - y1 + 1L
  idx <- as.vector(outer(x1:x2, (y1:y2 - 1L) * st$dimx, `+`))
  th <- as.vector(st$P[, set])
  shift <- rep(c(x1 - 1, y1 - 1, 0, 0, 0, 0), length(set))
  th_b <- th - shift
  own <- c_gauss(th_b, nx, ny)
  y <- st$z[idx] - (st$mod[idx] - own)
  big <- max(st$dimx, st$dimy)
  lo <- rep(c(-x1 + 1, -y1 + 1, 0.1, 0.1, -0.95, if (st$sign == "both") -Inf else 0), length(set))
  hi <- rep(c(st$dimx + 2 - x1, st$dimy + 2 - y1, big, big, 0.95, Inf), length(set))
  fit <- box_search(pmin(pmax(th_b, lo), hi), y, st$w[idx], nx, ny, lo, hi, iter)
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
  B <- fit_boxes(st$P, st$dimx, st$dimy)
  for (g in overlap_groups(B, new)) {
    if (length(g) <= 12L) {
      st <- refit_set(st, g, iter)
    } else {
      for (i in intersect(new, g)) st <- refit_set(st, box_neighbours(B, i), iter)
    }
  }
  st
}

# ---- the peaks --------------------------------------------------------------

# Up to `k` peaks of the image `img` (smoothed with spread h; a dimx by
# dimy grid as a vector or matrix), brightest first: the seen peaks (at or
# above thr), and then up to `below` of the highest points of what they
# leave (only where no peak was seen, with fill = FALSE).  Each is shaped
# on what the ones before it leave, on its window, and a point within one
# spread of a region already taken is not a new peak.  Returns the shapes
# as measured (before the smoothing is taken off) and how many were seen.
find_peaks <- function(img, thr, k, sign, below = k, fill = TRUE, dimx = nrow(img),
                       dimy = length(img) %/% dimx) {
  both <- sign == "both"
  left <- as.vector(img)
  taken <- logical(length(left))
  P <- matrix(NA_real_, 6L, k)
  found <- 0L
  seen <- NA_integer_
  cands <- local_peaks(left, thr, both, dimx, dimy)
  pos <- 1L
  # Below the threshold only the highest points are looked at first, and
  # more of them each time those run out.
  limit <- 64L * k
  while (found < k) {
    if (pos > length(cands)) {
      if (is.na(seen)) seen <- found
      if (found - seen >= below || (!fill && seen > 0L)) break
      # Below the threshold: the peaks of what is left, highest first, or
      # where none is left (a plateau at an edge) the highest point.
      cands <- local_peaks(left, 0, both, dimx, dimy, top = limit)
      cands <- cands[!taken[cands]]
      limit <- 4 * limit
      if (!length(cands)) {
        search <- if (both) abs(left) else left
        search[taken] <- -Inf
        at <- which.max(search)
        if (!length(at) || !is.finite(search[at]) || search[at] <= 0) break
        cands <- at
      }
      pos <- 1L
    }
    at <- cands[pos]
    pos <- pos + 1L
    if (taken[at] || (!both && left[at] <= 0) ||
        (is.na(seen) && abs(left[at]) < (if (length(thr) == 1L) thr else thr[at]))) next
    s <- if (left[at] < 0) -1 else 1
    # the highest point of what is left within two points of the peak
    px <- (at - 1L) %% dimx + 1L
    py <- (at - 1L) %/% dimx + 1L
    hx <- max(1L, px - 2L):min(dimx, px + 2L)
    hy <- max(1L, py - 2L):min(dimy, py + 2L)
    near <- s * left[outer(hx, (hy - 1L) * dimx, `+`)]
    top <- which.max(near)
    p <- if (near[top] > 0)
      peak_shape(left, hx[(top - 1L) %% length(hx) + 1L], hy[(top - 1L) %/% length(hx) + 1L], s, dimx, dimy)
    taken[at] <- TRUE
    if (is.null(p) || !all(is.finite(p))) next
    wm <- region_model(p, dimx, dimy)
    left[wm$idx] <- left[wm$idx] - wm$m
    taken[core_index(p, dimx, dimy)] <- TRUE
    found <- found + 1L
    P[, found] <- p
  }
  if (is.na(seen)) seen <- found
  list(P = P[, seq_len(found), drop = FALSE], seen = seen, left = left)
}

# The peaks of the smoothed image, each measured again on the image less
# all the others (a region found early was measured with its later
# neighbours still on its flanks), the kernel's spread taken off, and the
# amplitudes solved against the data region by region on their windows,
# the others' light held where it is (three sweeps of Gauss-Seidel on the
# least-squares equations, which the overlaps keep sparse).
start_peaks <- function(data, rel, k, smooth, pk, sign) {
  dimx <- nrow(data)
  dimy <- ncol(data)
  left <- pk$left
  obs <- pk$P
  models <- lapply(seq_len(k), function(j) region_model(obs[, j], dimx, dimy))
  for (pass in 1:2) for (j in seq_len(k)) {
    wm <- models[[j]]
    left[wm$idx] <- left[wm$idx] + wm$m
    s <- if (obs[6L, j] < 0) -1 else 1
    px <- min(dimx, max(1L, round(obs[1L, j])))
    py <- min(dimy, max(1L, round(obs[2L, j])))
    hx <- max(1L, px - 2L):min(dimx, px + 2L)
    hy <- max(1L, py - 2L):min(dimy, py + 2L)
    near <- s * left[outer(hx, (hy - 1L) * dimx, `+`)]
    top <- which.max(near)
    if (length(top) && near[top] > 0) {
      cand <- peak_shape(left, hx[(top - 1L) %% length(hx) + 1L],
                         hy[(top - 1L) %/% length(hx) + 1L], s, dimx, dimy)
      if (all(is.finite(cand))) {
        cm <- region_model(cand, dimx, dimy)
        if (all(is.finite(cm$m))) {
          obs[, j] <- cand
          wm <- cm
        }
      }
    }
    left[wm$idx] <- left[wm$idx] - wm$m
    models[[j]] <- wm
  }
  out <- vapply(seq_len(k), function(j) unsmooth(stats::setNames(obs[, j], .tdq_fields), smooth),
                numeric(6))
  dim(out) <- c(6L, k)
  unit <- out
  unit[6L, ] <- 1
  units <- lapply(seq_len(k), function(j) region_model(unit[, j], dimx, dimy))
  y <- as.vector(data)
  mod <- numeric(length(y))
  for (j in seq_len(k)) mod[units[[j]]$idx] <- mod[units[[j]]$idx] + out[6L, j] * units[[j]]$m
  for (sweep in 1:3) for (j in seq_len(k)) {
    u <- units[[j]]
    if (!length(u$idx)) next
    others <- mod[u$idx] - out[6L, j] * u$m
    r <- rel[u$idx]
    a <- sum(u$m * (y[u$idx] - others) * r) / sum(u$m^2 * r)
    if (is.finite(a) && (sign == "both" || a > 0) && a * out[6L, j] > 0) {
      mod[u$idx] <- others + a * u$m
      out[6L, j] <- a
    }
  }
  regions_table(out)
}

# ---- regions added where a fit leaves the most ------------------------------

# Block means of an image over f by f blocks (a remainder at the far edges
# is dropped).
block_mean <- function(z, f) {
  mx <- nrow(z) %/% f
  my <- ncol(z) %/% f
  z <- z[seq_len(mx * f), seq_len(my * f), drop = FALSE]
  dim(z) <- c(f, mx * my * f)
  a <- matrix(colSums(z), mx, my * f)
  a <- t(a)
  dim(a) <- c(f, my * mx)
  t(matrix(colSums(a), my, mx)) / (f * f)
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

# Two regions whose centres are closer than their spreads look like one
# elongated region, and a fit that took them for one spends a region on
# the noise instead.  So the weakest regions (those whose removal costs
# the least, measured on their windows) are offered in exchange for
# splitting others along their major axes; a few steps of a fit of the
# pair with its neighbours judge each exchange, and the best is kept when
# a fit from it ends lower.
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
# neighbours.  Returns the change in the sum of squares, measured on the
# boxes of everything that moved, and what undoes it.
try_swap <- function(st, j, w, iter) {
  k <- ncol(st$P)
  B <- fit_boxes(st$P, st$dimx, st$dimy)
  set <- setdiff(box_neighbours(B, j), w)
  pair <- split_region(st$P[, j])
  if (!all(is.finite(pair)) || any(abs(pair[c(5L, 11L)]) >= 1)) return(NULL)
  saved <- st$P[, c(set, w), drop = FALSE]
  # measured on the windows of what moves, which hold all but a vanishing
  # part of what a few steps of the fit change
  idx <- unique(unlist(lapply(unique(c(set, w, j)), function(i) st$models[[i]]$idx)))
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
  for (pass in seq_len(rounds)) {
    # What removing each region would add to the sum of squares.
    cost <- vapply(seq_len(k), function(j) {
      wm <- st$models[[j]]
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
    delta <- vapply(offered, function(j) {
      t <- try_swap(st, j, weak[1L], 4L)
      if (is.null(t)) return(Inf)
      t$undo()
      t$delta
    }, 0)
    ok <- is.finite(delta) & delta < 0
    if (!any(ok)) break
    # The best exchange first, fitted to the end, and kept if the sum of
    # squares still falls; in a crowded image, more of them, each with the
    # next weakest region, away from the regions already changed.
    changed <- FALSE
    touched <- integer(0)
    gone <- integer(0)
    free_weak <- weak
    for (j in offered[ok][order(delta[ok])]) {
      if (j %in% touched) next
      free_weak <- setdiff(free_weak, c(touched, gone, j))
      if (!length(free_weak)) break
      t <- try_swap(st, j, free_weak[1L], 25L)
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
    k <- ncol(st$P)
  }
  st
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
# full grid.  The regions' table, or where the additions cannot go on, a
# sentence that says why.
start_fitted <- function(data, w, rel, k, smooth, spreads, thr, sign) {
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
  st <- start_state(z, wz, sign, weighted_smooth(z, rz, h), h)
  while (ncol(st$P) < k) {
    m <- ncol(st$P)
    missing <- k - m
    pk <- find_peaks(st$sz - st$smod, tz, missing, sign, below = if (k <= 20L) 1L else ceiling(missing / 2),
                     fill = FALSE, dimx = st$dimx, dimy = st$dimy)
    if (!ncol(pk$P))
      return(if (m == 0L) "the image shows no peak for a first region to fit" else
        sprintf("the residual of the first %d regions fitted shows no peak for region %d", m, m + 1L))
    new <- m + seq_len(ncol(pk$P))
    for (i in seq_len(ncol(pk$P)))
      st <- set_region(st, m + i, unsmooth(stats::setNames(pk$P[, i], .tdq_fields), h))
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

tdq_start <- function(data, k, smooth = 1.5, weights = 1, method = c("fit", "peaks"),
                      noise = NULL, sign = c("positive", "both"), mask = NULL) {
  # a file's trials start from their average
  if (is.character(data)) data <- rowMeans(as_trials(tdq_read_trials(data), "data"), dims = 2L)
  data <- as_real_matrix(data, "data", finite = FALSE)
  k <- as_count(k, "k", most = c("the number of grid points" = length(data)))
  smooth <- as_number(smooth, "smooth", min = 0)
  w <- as_weights(weights, "weights", length(data), dim(data), inf = TRUE)
  method <- as_choice(method, "method", c("fit", "peaks"))
  noise <- as_noise(noise, dim(data))
  sign <- as_choice(sign, "sign", c("positive", "both"))
  mask <- as_mask(mask, dim(data))
  # The points left out (not finite, masked, or of infinite variance) count
  # for nothing, as in the fit: their values are taken from their
  # neighbours by start_regions().
  keep <- is.finite(data) & w < Inf
  if (!is.null(mask)) keep <- keep & mask
  if (!any(keep)) tdq_stop("data", "an image with at least one point used (finite, in `mask`, weight below Inf)")
  if (!all(keep)) {
    data[!keep] <- 0
    w[!keep] <- Inf
  }
  check_not_flat(data[keep], "data", "an image with peaks to start from; it is flat (%g at every point)")
  start_regions(data, k, smooth, w, method, noise, sign)
}

# tdq_start() on arguments it has checked: the data as a matrix, the
# weights and the noise (or NULL) one per point.  tdq_fit() calls it on
# its own checked arguments.
start_regions <- function(data, k, smooth, w, method, noise, sign) {
  # How much each point counts against a point of the median variance: a
  # point with a far larger variance (a hot pixel given a huge one to
  # exclude it) counts for next to nothing in the smoothing, in the scale
  # and in the noise, and its value, however large, is replaced by what
  # its neighbours say there.
  wmed <- stats::median(kept_weights(w))
  rel <- pmin(1, wmed / w)
  # On data divided by a power of two near their size (exact), far from
  # the limits of doubles whatever the data's units; amplitudes scale back.
  cy <- pow2(max(abs(data) * rel))
  y <- data / cy
  lost <- rel < 1e-8
  if (any(lost)) y[lost] <- weighted_smooth(y, rel, max(smooth, 1))[lost]
  # The search's weights relative to the median, powers of two, and kept
  # within 2^-200..2^200 so that no squared residual over a weight leaves
  # the range of doubles.
  ws <- pmin(pmax(w / pow2(wmed), 2^-200), 2^200)
  sd <- if (is.null(noise)) image_noise(y, rel) else noise / cy
  if (length(sd) > 1L) sd <- as.vector(weighted_smooth(matrix(sd, nrow(data)), rel, max(smooth, 1)))
  # A floor far below any region that a fit could see, so that an image
  # without noise does not count every rounding bump as a peak.
  thr <- pmax(.tdq_start_z * sd, 1e-10 * max(abs(y)))
  pk <- find_peaks(weighted_smooth(y, rel, smooth), thr, k, sign)
  if (ncol(pk$P) < k)
    tdq_fail(sprintf("tdq_start() found only %d of the %d peaks asked for in `data`", ncol(pk$P), k))
  # Where the additions run out of peaks, or a fit on the way leaves the
  # range of doubles, the peaks stand, and a warning says why.
  out <- NULL
  if (method == "fit") {
    spreads <- sqrt(pmax(pk$P[3:4, ]^2 - smooth^2, 0.25))
    out <- start_fitted(y, ws, rel, k, smooth, spreads, thr, sign)
    if (is.character(out)) {
      tdq_warn(sprintf("tdq_start(): %s; the %d regions start from the image's peaks instead", out, k),
               "tdq_start_fallback")
      out <- NULL
    }
  }
  if (is.null(out)) out <- start_peaks(y, rel, k, smooth, pk, sign)
  out$amp <- out$amp * cy
  rownames(out) <- seq_len(k)
  out
}
