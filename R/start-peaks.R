# The start's peaks and their shapes: the local maxima of the image
# smoothed with the points weighted by how much they count, each shaped
# from the top of its own neighbourhood and subtracted on its window before
# the next one is looked for (a bump on the flank of a brighter region is
# seen for what is left of it), and the start that stops at them
# (method "peaks").  Each peak's shape is a quadratic fitted to the
# logarithm of the image over its top, where a Gaussian is exactly
# quadratic.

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

# The starting values' smoothing reaches 4 spreads: what lies further
# weighs less than 3.4e-4 of the centre, and the peaks and the tops that
# shape them are decided by the points within two spreads.
.tdq_start_reach <- 4

# A Gaussian smoothing in which every point counts by `rel` (1 for a point
# of the typical variance or less, less for noisier ones): the smoothing
# of rel * z over that of rel.  Where rel is 1 everywhere it is
# smooth_image() itself.
weighted_smooth <- function(z, rel, h, reach = .tdq_start_reach) {
  if (all(rel == 1)) return(smooth_image(z, h, reach))
  num <- smooth_image(z * rel, h, reach)
  den <- smooth_image(matrix(rel, nrow(z)), h, reach)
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
  # The points at or above thr and above zero.  Where only the `top`
  # highest are wanted from a large grid, a first cut at a value that
  # about top / 4 of every 16th point reach leaves far fewer to test and
  # sort; where at least `top` points pass it, the highest `top` are all
  # among them, and otherwise every point is tested.
  above <- function(v) {
    sample <- if (is.finite(top) && length(v) > 64 * top) v[seq.int(1L, length(v), by = 16L)]
    sample <- sample[!is.na(sample)]
    at <- length(sample) - ceiling(top / 4) + 1L
    if (at >= 1L) {
      i <- which(v >= sort(sample, partial = at)[at])
      i <- i[v[i] >= (if (length(thr) == 1L) thr else thr[i]) & v[i] > 0]
      if (length(i) >= top) return(i)
    }
    # (above a threshold above zero, v > 0 needs no pass of its own)
    if (isTRUE(min(thr) > 0)) which(v >= thr) else which(v >= thr & v > 0)
  }
  one <- function(v) {
    i <- above(v)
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

# half_reach() both ways from (px, py) along the grid's column (along_x)
# or row, of s * img: on a stretch of 32 points either side, widened where
# a walk reaches its end short of the grid's edge, so that a peak costs
# what its own top spans rather than the grid's width, and the reaches
# are those of the whole line.
half_reaches <- function(img, px, py, s, dimx, dimy, along_x) {
  pos <- if (along_x) px else py
  len <- if (along_x) dimx else dimy
  r <- 32L
  repeat {
    lo <- max(1L, pos - r)
    hi <- min(len, pos + r)
    v <- s * img[if (along_x) lo:hi + (py - 1L) * dimx else px + (lo:hi - 1L) * dimx]
    i <- pos - lo + 1L
    a <- half_reach(v, i, -1L)
    b <- half_reach(v, i, 1L)
    if ((i - a > 1L || lo == 1L) && (i + b < length(v) || hi == len)) return(c(a, b))
    r <- 4L * r
  }
}

# The quadratic whose exponential fits the values sw at the rows of X,
# weighted by sw; NULL where it cannot be solved (X * sw not of full
# rank).  By .lm.fit(), the QR least squares without the checks of qr()
# and qr.coef(), a fifth of their time at the start's thousands of small
# tops.
# (A helper of its own: the handler would otherwise keep peak_shape()'s
# frame, and with it the image it reads, alive, and R would copy the image
# at its next change.)
log_quadratic <- function(X, sw) {
  fit <- tryCatch(stats::.lm.fit(X * sw, log(sw) * sw), error = function(e) NULL)
  if (is.null(fit) || fit$rank < ncol(X) || !all(is.finite(fit$coefficients))) NULL else fit$coefficients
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
  rx <- max(1L, min(half_reaches(img, px, py, s, dimx, dimy, TRUE)))
  ry <- max(1L, min(half_reaches(img, px, py, s, dimx, dimy, FALSE)))
  ax <- ceiling(1.6 * rx) + 1
  ay <- ceiling(1.6 * ry) + 1
  xs <- max(1L, px - ax):min(dimx, px + ax)
  ys <- max(1L, py - ay):min(dimy, py + ay)
  win <- s * img[box_index(xs, (ys - 1L) * dimx)]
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
    shape <- c(px, py, profile_spread(s * img[(py - 1L) * dimx + seq_len(dimx)], px),
               profile_spread(s * img[px + (seq_len(dimy) - 1L) * dimx], py), 0, v)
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

# ---- a region's part of the grid -------------------------------------------

# A region's density and its derivatives fall below 3.4e-4 of its peak
# beyond Q = 16, four spreads from its centre: what a starting value must
# match lies inside that box.  (The model's own windows, region_windows(),
# reach to Q = 80, where nothing a sum of doubles can see is left.)
.tdq_start_q <- 16

# Beyond Q = 25, five spreads from the centre, a region's density is below
# 3.7e-6 of its peak and its derivatives below 1e-4 of their largest: the
# start takes its regions' terms (what it subtracts and adds up) and the
# gradients of its rough fits that far and no further.  Windows reaching
# to Q = 80 hold three times the points and change nothing a starting
# value can use.
.tdq_term_q <- 25

# The start's boxes, what a starting value must match (Q <= 16), on the
# grid: x1, x2, y1, y2 for every column of the 6 by k matrix P.
start_boxes <- function(P, dimx, dimy) region_boxes(P, .tdq_start_q, dimx, dimy, cover = TRUE)

# The grid indices of a box: each of xs plus each of the offsets of its
# columns, xs running fastest (outer()'s sum without its dispatch, which
# costs more than the box at the start's thousands of small boxes; xs is
# recycled by the sum itself).
box_index <- function(xs, offsets) rep(offsets, each = length(xs)) + xs

# A region's term on its own window: the grid indices of the window and the
# region's values there (gauss called on the window as a grid of its own).
region_term <- function(p, dimx, dimy) {
  b <- region_boxes(p, .tdq_term_q, dimx, dimy)
  if (b[2L] < b[1L] || b[4L] < b[3L]) return(list(idx = integer(0), m = numeric(0)))
  th <- window_theta(p, b[1L], b[3L])
  xs <- as.integer(b[1L]):as.integer(b[2L])
  ys <- as.integer(b[3L]):as.integer(b[4L])
  list(idx = box_index(xs, (ys - 1L) * dimx), m = c_gauss(th, b[2L] - b[1L] + 1, b[4L] - b[3L] + 1))
}

# The points within one spread (Mahalanobis) of a region's centre, as grid
# indices, looked for in the box of one spread only (which holds them all,
# whatever rho).
core_index <- function(p, dimx, dimy) {
  b <- region_boxes(p, 1, dimx, dimy, cover = TRUE)
  xs <- b[1L]:b[2L]
  ys <- b[3L]:b[4L]
  u <- (rep(xs, length(ys)) - p[1]) / p[3]
  v <- (rep(ys, each = length(xs)) - p[2]) / p[4]
  inside <- (u^2 - 2 * p[5] * u * v + v^2) / (1 - p[5]^2) <= 1
  (rep(xs, length(ys)) + (rep(ys, each = length(xs)) - 1L) * dimx)[inside]
}

# The grid point (x, y) where s * img is highest within two points of
# (px, py) either way, or NULL where it is not above zero there: a peak of
# the smoothed image, or a region's centre, moved to the top of what is
# left of the image around it, where its shape is measured.
highest_near <- function(img, px, py, s, dimx, dimy) {
  hx <- max(1L, px - 2L):min(dimx, px + 2L)
  hy <- max(1L, py - 2L):min(dimy, py + 2L)
  near <- s * img[box_index(hx, (hy - 1L) * dimx)]
  top <- which.max(near)
  if (!length(top) || !(near[top] > 0)) return(NULL)
  c(hx[(top - 1L) %% length(hx) + 1L], hy[(top - 1L) %/% length(hx) + 1L])
}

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
    top <- highest_near(left, (at - 1L) %% dimx + 1L, (at - 1L) %/% dimx + 1L, s, dimx, dimy)
    p <- if (!is.null(top)) peak_shape(left, top[1L], top[2L], s, dimx, dimy)
    taken[at] <- TRUE
    if (is.null(p) || !all(is.finite(p))) next
    wm <- region_term(p, dimx, dimy)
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
  terms <- lapply(seq_len(k), function(j) region_term(obs[, j], dimx, dimy))
  for (pass in 1:2) for (j in seq_len(k)) {
    wm <- terms[[j]]
    left[wm$idx] <- left[wm$idx] + wm$m
    s <- if (obs[6L, j] < 0) -1 else 1
    top <- highest_near(left, min(dimx, max(1L, round(obs[1L, j]))), min(dimy, max(1L, round(obs[2L, j]))),
                        s, dimx, dimy)
    if (!is.null(top)) {
      cand <- peak_shape(left, top[1L], top[2L], s, dimx, dimy)
      if (all(is.finite(cand))) {
        cm <- region_term(cand, dimx, dimy)
        if (all(is.finite(cm$m))) {
          obs[, j] <- cand
          wm <- cm
        }
      }
    }
    left[wm$idx] <- left[wm$idx] - wm$m
    terms[[j]] <- wm
  }
  out <- vapply(seq_len(k), function(j) unsmooth(stats::setNames(obs[, j], .tdq_fields), smooth),
                numeric(6))
  dim(out) <- c(6L, k)
  unit <- out
  unit[6L, ] <- 1
  units <- lapply(seq_len(k), function(j) region_term(unit[, j], dimx, dimy))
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
