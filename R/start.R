# Starting values for a fit: k peaks of a smoothed image, found one after
# another on what the regions found so far leave of it.
#
# The model has no background term, so the data are taken to be
# background-subtracted and the regions to be bumps above zero.  The image
# is smoothed with a Gaussian kernel of spread `smooth` (which removes most
# of the noise).  Its highest point is a region's peak; the region's shape
# (centre, spreads, correlation, height) comes from a quadratic fitted to
# the logarithm of the image over the peak's top, where a Gaussian is
# exactly quadratic and its neighbours weigh least.  That region is then
# subtracted, and the next peak sought on what remains, so that a region on
# the flank of a brighter one is seen as itself and not merged into it.
# After all k, each region is estimated again on the image less the others
# (twice round), the kernel's spread is taken off the spreads, and the
# amplitudes are solved jointly by least squares against the data.
#
# Those peaks cannot tell two regions closer than their spreads from one.
# So by default (method "fit") they only set the scale, and the regions are
# then added one at a time where a fit of the ones before leaves the most
# (start_fitted below).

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

# The region whose top best matches the image `img` around its peak at
# (px, py), as a parameter vector of the image's own (smoothed) shape:
# log img is fitted by a quadratic over the points above half the peak,
# weighted by img^2 (the log's error shrinks as the value grows), within an
# ellipse reaching past the half-maximum widths along x and y.  Where the
# top is too small or the quadratic no peak, the half-maximum widths alone
# give an axis-aligned region.
peak_shape <- function(img, px, py) {
  v <- img[px, py]
  rx <- max(1L, min(half_reach(img[, py], px, -1L), half_reach(img[, py], px, 1L)))
  ry <- max(1L, min(half_reach(img[px, ], py, -1L), half_reach(img[px, ], py, 1L)))
  ax <- ceiling(1.6 * rx) + 1
  ay <- ceiling(1.6 * ry) + 1
  xs <- max(1L, px - ax):min(nrow(img), px + ax)
  ys <- max(1L, py - ay):min(ncol(img), py + ay)
  win <- img[xs, ys, drop = FALSE]
  dx <- rep(xs - px, length(ys))
  dy <- rep(ys - py, each = length(xs))
  use <- win > v / 2 & (dx / ax)^2 + (dy / ay)^2 <= 1
  shape <- NULL
  if (sum(use) >= 12L) {
    X <- cbind(1, dx, dy, dx^2, dx * dy, dy^2)[use, , drop = FALSE]
    sw <- win[use]
    cf <- tryCatch(qr.coef(qr(X * sw), log(sw) * sw), error = function(e) NULL)
    if (!is.null(cf) && all(is.finite(cf))) {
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
    shape <- c(px, py, profile_spread(img[, py], px), profile_spread(img[px, ], py), 0, v)
  rho <- max(-0.95, min(0.95, shape[5]))
  c(x0 = shape[1], y0 = shape[2], sx = shape[3], sy = shape[4], rho = rho,
    amp = shape[6] * 2 * pi * shape[3] * shape[4] * sqrt(1 - rho^2))
}

# The points within one spread (Mahalanobis) of a region's centre.
region_core <- function(p, dimx, dimy) {
  dx <- rep(seq_len(dimx), dimy) - p[1]
  dy <- rep(seq_len(dimy), each = dimx) - p[2]
  u <- dx / p[3]
  v <- dy / p[4]
  (u^2 - 2 * p[5] * u * v + v^2) / (1 - p[5]^2) <= 1
}

# The peaks of the smoothed image, each measured on what the ones before
# it leave.
start_peaks <- function(data, k, smooth) {
  dimx <- nrow(data)
  dimy <- ncol(data)
  z <- smooth_image(data, smooth)
  obs <- matrix(NA_real_, 6L, k)
  models <- matrix(0, length(z), k)
  left <- z
  taken <- logical(length(z))
  for (j in seq_len(k)) {
    search <- left
    search[taken] <- -Inf
    at <- which.max(search)
    if (!length(at) || !is.finite(search[at]) || search[at] <= 0)
      tdq_fail(sprintf("tdq_start() found only %d of the %d peaks asked for in `data`", j - 1L, k))
    obs[, j] <- peak_shape(left, (at - 1L) %% dimx + 1L, (at - 1L) %/% dimx + 1L)
    models[, j] <- c_gauss(obs[, j], dimx, dimy)
    left <- left - models[, j]
    taken <- taken | region_core(obs[, j], dimx, dimy)
  }
  # Each region again on the image less all the others: a region found
  # early was measured with its later neighbours still on its flanks.
  for (pass in 1:2) for (j in seq_len(k)) {
    own <- left + models[, j]
    dim(own) <- dim(z)
    px <- min(dimx, max(1L, round(obs[1L, j])))
    py <- min(dimy, max(1L, round(obs[2L, j])))
    # the highest point of what is left near the current centre
    hx <- max(1L, px - 2L):min(dimx, px + 2L)
    hy <- max(1L, py - 2L):min(dimy, py + 2L)
    near <- own[hx, hy, drop = FALSE]
    top <- which.max(near)
    if (!length(top) || near[top] <= 0) next
    cand <- peak_shape(own, hx[(top - 1L) %% length(hx) + 1L], hy[(top - 1L) %/% length(hx) + 1L])
    m <- c_gauss(cand, dimx, dimy)
    if (!all(is.finite(m))) next
    obs[, j] <- cand
    left <- as.vector(own) - m
    models[, j] <- m
  }
  # The smoothed image is each region convolved with the kernel: their
  # covariances add, so the kernel's is taken off.
  cxy <- obs[5L, ] * obs[3L, ] * obs[4L, ]
  sx <- sqrt(pmax(obs[3L, ]^2 - smooth^2, 0.25))
  sy <- sqrt(pmax(obs[4L, ]^2 - smooth^2, 0.25))
  rho <- pmax(-0.9, pmin(0.9, cxy / (sx * sy)))
  out <- rbind(obs[1:2, , drop = FALSE], sx, sy, rho, obs[6L, ])
  # Amplitudes enter the model linearly: solved together against the
  # data, they share out overlapping light; where that goes wrong (a
  # negative or missing value) the peak's own volume stays.
  unit <- out
  unit[6L, ] <- 1
  A <- vapply(seq_len(k), function(j) c_gauss(unit[, j], dimx, dimy), numeric(length(z)))
  dim(A) <- c(length(z), k)
  amp <- tryCatch(drop(solve(crossprod(A), crossprod(A, as.vector(data)))), error = function(e) rep(NA_real_, k))
  good <- is.finite(amp) & amp > 0
  out[6L, good] <- amp[good]
  tab <- as.data.frame(t(out))
  names(tab) <- .tdq_fields
  rownames(tab) <- seq_len(k)
  tab
}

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
# the noise instead.  So the weakest region (the one whose removal costs the
# least) is offered in exchange for splitting another along its major
# axis; a few steps of the search judge each exchange, and the best is kept
# when the fit from it ends lower.
split_region <- function(p) {
  S <- matrix(c(p[3]^2, p[5] * p[3] * p[4], p[5] * p[3] * p[4], p[4]^2), 2, 2)
  e <- eigen(S, symmetric = TRUE)
  v <- e$vectors[, 1L]
  a <- sqrt(e$values[1L]) / 2
  S2 <- S - a^2 * tcrossprod(v)
  s2 <- sqrt(diag(S2))
  one <- c(0, 0, s2, S2[1, 2] / (s2[1] * s2[2]), p[6] / 2)
  c(p[1:2] + a * v, one[3:6], p[1:2] - a * v, one[3:6])
}

swap_splits <- function(fit, refit, z, wz, rounds = 2L) {
  theta <- fit$par
  S <- fit$objective
  k <- length(theta) %/% 6L
  if (k < 2L) return(theta)
  dimx <- nrow(z)
  dimy <- ncol(z)
  for (pass in seq_len(rounds)) {
    regions <- split(theta, rep(seq_len(k), each = 6L))
    cost <- vapply(seq_len(k), function(j) c_ssqgauss(unlist(regions[-j]), z, wz, dimx, dimy), 0) - S
    weak <- which.min(cost)
    # A pair taken for one region looks long: the five with the longest
    # major axes are the ones offered for splitting.
    major <- vapply(regions, function(p) {
      cxy <- p[5] * p[3] * p[4]
      (p[3]^2 + p[4]^2) / 2 + sqrt((p[3]^2 - p[4]^2)^2 / 4 + cxy^2)
    }, 0)
    others <- setdiff(order(-major), weak)
    best <- NULL
    for (j in utils::head(others, 5L)) {
      cand <- c(unlist(regions[-c(weak, j)]), split_region(regions[[j]]))
      if (!all(is.finite(cand)) || any(abs(cand[seq(5L, length(cand), by = 6L)]) >= 1)) next
      trial <- refit(cand, iter = 4L)
      if (is.finite(trial$objective) && (is.null(best) || trial$objective < best$objective)) best <- trial
    }
    if (is.null(best) || best$objective >= S) break
    best <- refit(best$par)
    if (best$objective >= S) break
    theta <- best$par
    S <- best$objective
  }
  theta
}

# Regions added one at a time, each at the highest peak of what the fit of
# the ones before leaves, and all of them fitted again after each addition:
# two regions closer than their spreads make one peak in the image, and only
# the residual of a fit shows that it is two.  This runs on block means
# with blocks of about a third of the smaller spreads (measured on the
# peaks), where a fit costs f^2 times less than on the full grid.
start_fitted <- function(data, w, k, smooth, peaks) {
  spreads <- c(peaks$sx, peaks$sy)
  f <- 1L
  while (2 * f <= stats::quantile(spreads, 0.25) / 3 &&
         min(dim(data)) %/% (2 * f) >= 16L) f <- 2L * f
  z <- if (f > 1L) block_mean(data, f) else data
  wz <- if (f > 1L) as.vector(block_mean(matrix(w, nrow(data)), f)) else w
  dimx <- nrow(z)
  dimy <- ncol(z)
  ctrl <- list(iter.max = 25L, eval.max = 250L, rel.tol = 1e-6)
  # The residual is smoothed at about half the typical spread: a matched
  # filter for what a region leaves, under which the lobes left by two
  # regions fitted as one stand out of the noise and single noisy points
  # do not.
  h <- max(smooth, stats::median(spreads) / 2) / f
  refit <- function(theta, iter = 25L) {
    # Positional: the regions fitted so far (named as coef() names them)
    # and the one being added (named by field) are one theta in record order.
    cons <- fit_constraints(as_theta(unname(theta), "start"), NULL, NULL, NULL, "positive", dimx, dimy)
    lm_search(cons$theta0, seq_along(theta), cons$lower, cons$upper, z, wz, dimx, dimy,
              utils::modifyList(ctrl, list(iter.max = iter)))
  }
  theta <- numeric(0)
  model <- numeric(length(z))
  for (j in seq_len(k)) {
    # Only the last addition's fit needs to settle; the earlier ones only
    # have to leave a residual that shows where the next region is.
    iter <- if (j == k) 25L else 8L
    left <- smooth_image(z - model, h)
    at <- which.max(left)
    if (!is.finite(left[at]) || left[at] <= 0) return(NULL)
    p <- peak_shape(left, (at - 1L) %% dimx + 1L, (at - 1L) %/% dimx + 1L)
    cxy <- p[["rho"]] * p[["sx"]] * p[["sy"]]
    p[["sx"]] <- sqrt(max(p[["sx"]]^2 - h^2, 0.25))
    p[["sy"]] <- sqrt(max(p[["sy"]]^2 - h^2, 0.25))
    p[["rho"]] <- max(-0.9, min(0.9, cxy / (p[["sx"]] * p[["sy"]])))
    fit <- refit(c(theta, p), iter)
    if (!is.finite(fit$objective)) return(NULL)
    theta <- fit$par
    model <- c_gauss(theta, dimx, dimy)
  }
  theta <- swap_splits(fit, refit, z, wz)
  theta <- if (f > 1L) from_blocks(theta, f) else theta
  tab <- tdq_regions(theta)
  tab[order(-tab$amp / (tab$sx * tab$sy)), , drop = FALSE]
}

tdq_start <- function(data, k, smooth = 1.5, weights = 1, method = c("fit", "peaks")) {
  data <- as_real_matrix(data, "data")
  k <- as_count(k, "k")
  smooth <- as_number(smooth, "smooth")
  if (smooth < 0) tdq_stop("smooth", "a single finite number, 0 or more", smooth)
  if (k > length(data)) tdq_stop("k", sprintf("at most the number of grid points (%d)", length(data)), k)
  w <- as_weights(weights, "weights", length(data), dim(data))
  method <- as_choice(method, "method", c("fit", "peaks"))
  r <- range(data)
  if (r[1L] == r[2L])
    tdq_stop("data", sprintf("an image with peaks to start from; it is flat (%g at every point)", r[1L]))
  # On data divided by a power of two near their size (exact), far from
  # the limits of doubles whatever the data's units; amplitudes scale back.
  cy <- pow2(max(abs(data)))
  cw <- pow2(max(w))
  peaks <- start_peaks(data / cy, k, smooth)
  # Where the additions run out of positive peaks, or a fit on the way
  # fails (a region that leaves the range of doubles), the peaks stand.
  out <- if (method == "fit")
    tryCatch(start_fitted(data / cy, w / cw, k, smooth, peaks), tdq_error = function(e) NULL)
  if (is.null(out)) out <- peaks
  out$amp <- out$amp * cy
  rownames(out) <- seq_len(k)
  out
}
