# Starting values: peaks above the noise, dips, weights, and crowded fields.

# Fraction of true regions with a distinct estimated centre within 1.5 grid
# units (each estimate matched once, nearest first).
recovered <- function(est, truth) {
  d2 <- outer(truth$x0, est$x0, "-")^2 + outer(truth$y0, est$y0, "-")^2
  used <- logical(nrow(est))
  hit <- 0L
  for (i in order(apply(d2, 1L, min))) {
    j <- which(!used & d2[i, ] <= 1.5^2)
    if (length(j)) {
      used[j[which.min(d2[i, j])]] <- TRUE
      hit <- hit + 1L
    }
  }
  hit / nrow(truth)
}

dip <- data.frame(x0 = c(12, 28), y0 = c(14, 26), sx = c(2.5, 3), sy = c(2, 2.5),
                  rho = c(0.2, -0.1), amp = c(300, -250))
sim_dip <- tdq_synthetic(40, 40, dip, trials = 10, sd = 1, corr = 1, seed = 3)

test_that("with sign = \"both\" the start finds dips, and tdq_fit(amp_sign = \"any\") looks for them", {
  avg <- rowMeans(sim_dip$trials, dims = 2L)
  for (method in c("fit", "peaks")) {
    both <- tdq_start(avg, 2, method = method, sign = "both")
    expect_equal(recovered(both, dip), 1, info = method)
    expect_identical(sign(both$amp[order(both$x0)]), c(1, -1), info = method)
    # Bumps only: the dip is not a region, and the second start sits elsewhere.
    pos <- tdq_start(avg, 2, method = method)
    expect_true(all(pos$amp > 0), info = method)
    expect_equal(recovered(pos, dip), 0.5, info = method)
  }
  fa <- tdq_fit(sim_dip$trials, k = 2, weights = sim_dip$weights, amp_sign = "any")
  expect_equal(recovered(fa$regions, dip), 1)
  z <- as.matrix((fa$regions[order(fa$regions$x0), ] - dip) / fa$se[order(fa$regions$x0), ])
  expect_true(all(abs(z) < 5), info = paste(round(z, 1), collapse = " "))
  # Under "auto" the sign still comes from the start: bumps only.
  expect_identical(tdq_fit(sim_dip$trials, k = 2, weights = sim_dip$weights)$amp_sign, "positive")
})

test_that("a point given a huge variance does not become a peak, whatever its value", {
  two <- transform(dip, amp = c(300, 250))
  s <- tdq_synthetic(40, 40, two, trials = 10, sd = 1, corr = 1, seed = 3)
  avg <- rowMeans(s$trials, dims = 2L)
  for (case in list(c(1e300, 1e6), c(1e300, 1e300), c(1e8, 1e4), c(.Machine$double.xmax, -1e200))) {
    a <- avg
    w <- s$weights
    w[30, 5] <- case[1]
    a[30, 5] <- case[2]
    for (method in c("fit", "peaks")) {
      st <- tdq_start(a, 2, weights = w, method = method)
      info <- sprintf("%s, weight %g, value %g", method, case[1], case[2])
      expect_equal(recovered(st, two), 1, info = info)
      expect_true(all(is.finite(as.matrix(st))), info = info)
    }
  }
})

test_that("the noise level sets which peaks are seen; k beyond every peak is an error", {
  img <- matrix(tdq_model(data.frame(x0 = c(10, 30), y0 = c(10, 25), sx = 2, sy = 2, rho = 0,
                                     amp = c(400, 40)), 40, 40), 40, 40)
  pk <- function(noise) tdqS4:::find_peaks(img, 5 * noise, 2, "positive", below = 0L)$seen
  # heights 15.9 and 1.6: both seen below a noise of 1.6 / 5, one above it
  expect_identical(pk(0.1), 2L)
  expect_identical(pk(1), 1L)
  expect_identical(pk(10), 0L)
  # Peaks below the threshold still make up k: the threshold only says
  # which are seen at once.
  st <- tdq_start(img, 2, noise = 10)
  expect_equal(recovered(st, data.frame(x0 = c(10, 30), y0 = c(10, 25))), 1)
  # A noise level per point, and the checks of the argument.
  expect_identical(nrow(tdq_start(img, 2, noise = matrix(0.5, 40, 40))), 2L)
  for (bad in list(-1, NA_real_, matrix(1, 3, 3), "a", c(1, 2)))
    expect_error(tdq_start(img, 2, noise = bad), "`noise` must be NULL, one number 0 or more, or a 40 by 40 matrix",
                 class = "tdq_error")
  expect_error(tdq_start(img, 2, sign = "negative"), "`sign` must be \"positive\" or \"both\"", class = "tdq_error")
  # Only dips: no peak to start from, as before.
  expect_error(tdq_start(-img, 1), "found only 0 of the 1 peaks", class = "tdq_error")
  expect_identical(nrow(tdq_start(-img, 1, sign = "both")), 1L)
})

test_that("the noise level of an image alone: its high-pass's spread", {
  set.seed(4)
  white <- matrix(rnorm(200 * 150, sd = 2), 200, 150)
  expect_equal(tdqS4:::image_noise(white, 1), 2, tolerance = 0.1)
  # Smooth regions add next to nothing to it.
  regions <- tdq_model(data.frame(x0 = c(50, 120), y0 = c(40, 90), sx = 6, sy = 4, rho = 0, amp = 5000), 200, 150)
  expect_equal(tdqS4:::image_noise(white + regions, 1), 2, tolerance = 0.1)
  # Points that do not count are left out.
  rel <- matrix(1, 200, 150)
  white[1:20, ] <- 1e6 * white[1:20, ]
  rel[1:20, ] <- 1e-12
  expect_equal(tdqS4:::image_noise(white, rel), 2, tolerance = 0.1)
})

test_that("local peaks: one per plateau, edges and corners included", {
  z <- matrix(0, 6, 5)
  z[1, 1] <- 3
  z[6, 5] <- 2
  z[3:4, 3] <- 1          # a plateau of two points
  z[2, 5] <- -4
  expect_identical(tdqS4:::local_peaks(z, 0.5), c(1L, 30L, 15L))
  expect_identical(tdqS4:::local_peaks(z, 0.5, both = TRUE), c(26L, 1L, 30L, 15L))
  expect_identical(tdqS4:::local_peaks(z, 2.5), 1L)
  expect_identical(tdqS4:::local_peaks(-abs(z), 0), integer(0))
  # the grid as a vector, and only its highest points looked at
  expect_identical(tdqS4:::local_peaks(as.vector(z), 0.5, dimx = 6L, top = 2), c(1L, 30L))
  # (a tie at the cut keeps the whole plateau, which gives its one peak)
  expect_identical(tdqS4:::local_peaks(as.vector(z), 0.5, dimx = 6L, top = 3), c(1L, 30L, 15L))
})

test_that("local peaks among the highest points of a large grid: those of the whole grid at or above the cut", {
  # The highest `top` points of a large grid are cut first on a sample of
  # it; the peaks must be those of the whole grid that reach the top-th
  # value, whether the sample's cut holds enough points (noise) or not
  # (the high points all on the sample's own points), with a threshold
  # per point and with dips.
  set.seed(4)
  dimx <- 200L
  noise <- rnorm(dimx * 150L)
  on_sample <- numeric(dimx * 150L)
  at <- seq.int(1L, length(on_sample), by = 16L)
  on_sample[at] <- runif(length(at), 1, 2)
  thr_map <- runif(length(noise), 0, 0.5)
  cases <- list(list(v = noise, thr = 0, top = 300, both = FALSE),
                list(v = noise, thr = thr_map, top = 200, both = TRUE),
                list(v = on_sample, thr = 0, top = 400, both = FALSE))
  for (cs in cases) {
    all_peaks <- tdqS4:::local_peaks(cs$v, cs$thr, cs$both, dimx = dimx)
    one_way <- function(v) {
      cand <- v[v >= cs$thr & v > 0]
      cut <- sort(cand, decreasing = TRUE)[min(cs$top, length(cand))]
      all_peaks[v[all_peaks] >= cut]
    }
    want <- one_way(cs$v)
    if (cs$both) want <- c(want, one_way(-cs$v))
    want <- want[order(-abs(cs$v[want]))]
    expect_identical(tdqS4:::local_peaks(cs$v, cs$thr, cs$both, dimx = dimx, top = cs$top), want)
  }
})

test_that("a start's smoothed regions, kept between rounds, are those of its regions as they are", {
  z <- matrix(rnorm(80 * 70), 80)
  st <- tdqS4:::start_state(z, rep(1, length(z)), "positive", z, 1.5)
  P <- matrix(c(20, 20, 2, 3, 0.3, 40, 50, 30, 2.5, 2, -0.2, 30, 60, 55, 1.5, 1.5, 0, 20), 6)
  tdqS4:::add_regions(st, P)
  fresh <- function() {
    again <- as.environment(as.list(st))
    again$smoothed <- list()
    tdqS4:::smoothed_sum(again)
  }
  # the regions' sum over the grid, from their terms as they are now
  summed <- function() {
    mod <- numeric(length(z))
    for (j in seq_len(ncol(st$P))) {
      wm <- tdqS4:::region_term(st$P[, j], nrow(z), ncol(z))
      mod[wm$idx] <- mod[wm$idx] + wm$m
    }
    mod
  }
  expect_identical(tdqS4:::smoothed_sum(st), fresh())
  expect_identical(st$mod, summed())
  # a region moved, one added, one dropped: each kept term follows
  tdqS4:::set_region(st, 2L, P[, 2] + c(3, -2, 0.5, 0, 0, 5))
  tdqS4:::set_region(st, 4L, c(10, 60, 2, 2, 0, 25))
  expect_identical(tdqS4:::smoothed_sum(st), fresh())
  tdqS4:::drop_region(st, 1L)
  expect_identical(tdqS4:::smoothed_sum(st), fresh())
  expect_equal(st$mod, summed(), tolerance = 1e-12)
  expect_identical(unname(st$P), unname(cbind(P[, 2] + c(3, -2, 0.5, 0, 0, 5), P[, 3], c(10, 60, 2, 2, 0, 25))))
})

test_that("a noise level given per point is steadied on block means as it would be point by point", {
  # a noise level that rises along x and falls along y, on a grid of odd
  # sizes, and a point that counts for nothing (its own noise far off)
  dimx <- 131L
  dimy <- 97L
  sd <- outer(seq(1, 3, length.out = dimx), seq(2, 1, length.out = dimy))
  rel <- rep(1, dimx * dimy)
  steady <- tdqS4:::steady_noise(sd, rel, 1.5)
  expect_length(steady, dimx * dimy)
  each_point <- as.vector(tdqS4:::weighted_smooth(sd, rel, 1.5, reach = 2))
  expect_equal(steady, each_point, tolerance = 0.02)
  sd[60, 40] <- 1e6
  rel[60 + 39 * dimx] <- 1e-9
  expect_equal(tdqS4:::steady_noise(sd, rel, 1.5), each_point, tolerance = 0.02)
})

test_that("a crowded field: the regions are found, each once", {
  cr <- tdq_crowded(260, k = 25, trials = 10, spread = c(1.5, 4), height = c(3, 10), rho = 0.4, seed = 5)
  avg <- rowMeans(cr$trials, dims = 2L)
  st <- tdq_start(avg, 25, weights = cr$weights, noise = tdqS4:::trial_noise(cr$trials, avg))
  expect_gte(recovered(st, cr$regions), 0.95)
  # From the image alone (the noise estimated from it) as well.
  expect_gte(recovered(tdq_start(avg, 25), cr$regions), 0.95)
})

test_that("a start whose additions run out of peaks says so, and starts from the peaks", {
  avg <- rowMeans(sim_dip$trials, dims = 2L)
  # The first search, of the smoothed image, finds its peaks but none above
  # the threshold (so the additions search the image again); every later
  # one, of what the fitted regions leave, finds none.
  calls <- 0L
  real <- local_stub("find_peaks", function(img, ...) {
    calls <<- calls + 1L
    if (calls == 1L) replace(real(img, ...), "seen", 0L) else list(P = matrix(0, 6L, 0L), seen = 0L, left = as.vector(img))
  })
  expect_warning(st <- tdq_start(avg, 2, sign = "both"),
                 "tdq_start\\(\\): the image shows no peak for a first region to fit; the 2 regions start from the image's peaks",
                 class = "tdq_start_fallback")
  calls <- 0L
  expect_identical(st, tdq_start(avg, 2, method = "peaks", sign = "both"))
})

test_that("tdq_fit gives the start the trials' noise, its weights and the sign", {
  seen <- NULL
  real <- local_stub("start_regions", function(...) {
    seen <<- list(...)
    real(...)
  })
  fa <- tdq_fit(sim_dip$trials, k = 2, weights = sim_dip$weights, amp_sign = "any")
  avg <- rowMeans(sim_dip$trials, dims = 2L)
  sdm <- sqrt(apply(sim_dip$trials, 1:2, var) / 10)
  expect_equal(seen$noise, as.vector(sdm), tolerance = 1e-12)
  expect_identical(seen$w, as.vector(sim_dip$weights))
  expect_identical(seen$sign, "both")
  tdq_fit(sim_dip$trials, k = 2, weights = sim_dip$weights)
  expect_identical(seen$sign, "positive")
})

test_that("a rough fit's blocks of G' W^-1 G and G' r / w are those of the whole box where the boxes hold the regions", {
  # three overlapping regions (one past the box's left edge), a fourth apart
  th <- c(10, 12, 2, 3, 0.4, 50, 14, 15, 2.5, 1.5, -0.6, 30, 1.5, 9, 1.8, 2, 0, 20, 30, 28, 1.6, 1.6, 0.2, 40)
  nx <- 36L
  ny <- 32L
  set.seed(2)
  w <- runif(nx * ny, 0.5, 2)
  rw <- rnorm(nx * ny) / w
  G <- tdqS4:::c_fderiv(th, nx, ny)
  whole <- function(q) {
    B <- tdqS4:::region_boxes(th, q, nx, ny, cover = TRUE)
    tdqS4:::rough_linearisation(th, rw, 1 / sqrt(w), tdqS4:::box_parts(B, nx))
  }
  dense_H <- crossprod(G / sqrt(w))
  dense_g <- drop(crossprod(G, rw))
  # boxes of eight spreads, each a part of the grid of its own: beyond them
  # every product is below 1e-10 of the largest
  wide <- whole(64)
  expect_equal(wide$H, dense_H, tolerance = 1e-9)
  expect_equal(wide$g, dense_g, tolerance = 1e-9)
  # the start's boxes: the pairs whose boxes meet, and nearly the whole sums
  cut <- whole(25)
  expect_identical(cut$H[1:6, 19:24], matrix(0, 6, 6))
  expect_equal(cut$H, dense_H, tolerance = 1e-4)
})

test_that("a rough fit of a dozen regions, each seen on its own box, ends where the fit on the whole box does", {
  # twelve regions in three rows on a box far wider than any of theirs,
  # two pairs of them overlapping, on noise of varying variance
  x0 <- c(12, 16, 40, 62, 90, 110, 14, 45, 70, 95, 30, 80)
  y0 <- c(14, 17, 12, 15, 12, 16, 45, 48, 44, 47, 75, 78)
  truth <- as.vector(rbind(x0, y0, 2 + (seq_along(x0) %% 3) / 2, 2.2, 0.2, 60))
  nx <- 124L
  ny <- 92L
  set.seed(4)
  w <- runif(nx * ny, 0.5, 2)
  y <- tdqS4:::c_gauss(truth, nx, ny) + rnorm(nx * ny, sd = sqrt(w))
  th <- truth + as.vector(rbind(0.6, -0.5, 0.4, -0.3, 0.1, -8) %*% matrix(1, 1, 12))
  lo <- rep(c(0, 0, 0.1, 0.1, -0.95, 0), 12)
  hi <- rep(c(nx + 1, ny + 1, 50, 50, 0.95, Inf), 12)
  own <- tdqS4:::rough_box_fit(th, y, w, nx, ny, lo, hi, 25L, q = 25)
  whole <- tdqS4:::rough_box_fit(th, y, w, nx, ny, lo, hi, 25L)
  expect_equal(own$par, whole$par, tolerance = 1e-4)
  expect_equal(own$objective, whole$objective, tolerance = 1e-6)
  # the sum of the regions' terms on their own boxes is the model there
  B <- tdqS4:::region_boxes(th, 25, nx, ny, cover = TRUE)
  expect_equal(tdqS4:::windowed_model(th, B, nx, ny), tdqS4:::c_gauss(th, nx, ny), tolerance = 1e-5)
})

test_that("a second round of exchanges takes the screens that nothing changed from the first: the same start in fewer screens", {
  cr <- tdq_crowded(240, k = 60, trials = 10, spread = c(1.5, 4), height = c(3, 10), rho = 0.4, seed = 3,
                    separation = 0)
  avg <- rowMeans(cr$trials, dims = 2L)
  screens <- 0L
  real <- local_stub("try_swap", function(st, j, w, iter, alone = FALSE) {
    if (alone) screens <<- screens + 1L
    real(st, j, w, iter, alone)
  })
  taken <- tdq_start(avg, 60, weights = cr$weights)
  some <- screens
  # every screen's reach the whole grid: each round screens every offer
  local_stub("screen_reach", function(P, dimx, dimy) cbind(x1 = rep(1, ncol(P)), x2 = dimx, y1 = 1, y2 = dimy))
  screens <- 0L
  expect_identical(taken, tdq_start(avg, 60, weights = cr$weights))
  expect_lt(some, screens)
})

test_that("a screen kept for the next round is what screening again would find, renumbered after the drops", {
  cr <- tdq_crowded(240, k = 60, trials = 10, spread = c(1.5, 4), height = c(3, 10), rho = 0.4, seed = 3,
                    separation = 0)
  st <- NULL
  local_stub("swap_splits", function(s, rounds = 2L) {
    st <<- s
    s
  })
  tdq_start(rowMeans(cr$trials, dims = 2L), 60, weights = cr$weights)
  cost <- function(j) {
    wm <- st$terms[[j]]
    r <- st$z[wm$idx] - st$mod[wm$idx]
    sum(((r + wm$m)^2 - r^2) / st$w[wm$idx])
  }
  screen <- function(j, w) {
    t <- tdqS4:::try_swap(st, j, w, 4L, alone = TRUE)
    t$undo()
    t$delta
  }
  k <- ncol(st$P)
  reach <- tdqS4:::screen_reach(st$P, st$dimx, st$dimy)
  # the screens of a first round, each with region 1 gone, where it lies
  # apart from them
  w1 <- 1L
  b1 <- tdqS4:::region_boxes(st$P[, w1], 25, st$dimx, st$dimy, cover = TRUE)
  offered <- setdiff(seq_len(k), w1)
  apart <- tdqS4:::apart_from(reach, offered, b1)
  gain <- rep(NA_real_, k)
  for (j in offered[apart]) gain[j] <- screen(j, w1) - cost(w1)
  # an exchange: region 30 moved, region 12 dropped
  tdqS4:::set_region(st, 30L, st$P[, 30] + c(1.5, -1, 0.3, 0, 0, 5))
  tdqS4:::drop_region(st, 12L)
  known <- tdqS4:::screens_kept(gain, reach, 30L, 12L, st, k)
  expect_length(known, k - 1L)
  near <- tdqS4:::spans_meet(reach[, 1L], reach[, 2L], reach[30, 1L], reach[30, 2L]) &
    tdqS4:::spans_meet(reach[, 3L], reach[, 4L], reach[30, 3L], reach[30, 4L])
  expect_true(all(is.na(known[which(near[-12]) ])))
  # each kept screen, with another region gone apart from it, as a fresh one
  w2 <- k - 1L
  b2 <- tdqS4:::region_boxes(st$P[, w2], 25, st$dimx, st$dimy, cover = TRUE)
  reach2 <- tdqS4:::screen_reach(st$P, st$dimx, st$dimy)
  use <- which(!is.na(known) & is.finite(known))
  use <- use[use != w2 & tdqS4:::apart_from(reach2, use, b2)]
  expect_gt(length(use), 10L)
  again <- vapply(use, function(j) screen(j, w2), 0)
  expect_equal(known[use] + cost(w2), again, tolerance = 1e-9)
})
