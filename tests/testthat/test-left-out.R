# Points left out of every trial (NA, a mask, weight Inf, outliers across
# trials, stuck pixels), and trials that carry no noise of their own.

# Two regions on a 30 by 26 grid whose two first and two last rows and
# first column hold no data; the same scene cut to those points.
edge_sim <- tdq_synthetic(30, 26, regions = data.frame(
  x0 = c(12, 18), y0 = c(10, 15), sx = c(2, 2.5), sy = c(1.5, 2), rho = c(0.3, -0.2), amp = c(60, 90)),
  trials = 12, sd = 0.5, seed = 3)
edge_keep <- matrix(TRUE, 30, 26)
edge_keep[c(1:2, 29:30), ] <- FALSE
edge_keep[, 1] <- FALSE
edge_small <- tdq_fit(edge_sim$trials[3:28, 2:26, ], k = 2)
edge_start <- transform(edge_small$start, x0 = x0 + 2, y0 = y0 + 1)

test_that("points left out by NaN, a mask or weight Inf give the fit of the smaller grid", {
  nan <- edge_sim$trials
  nan[1:2, , 1] <- NaN
  nan[29:30, , 4] <- NA
  nan[, 1, 2] <- -Inf
  w <- matrix(1, 30, 26)
  w[!edge_keep] <- Inf
  fits <- list(nan = tdq_fit(nan, start = edge_start),
               mask = tdq_fit(edge_sim$trials, start = edge_start, mask = edge_keep),
               weights = tdq_fit(edge_sim$trials, start = edge_start, weights = w),
               memory = tdq_fit(nan, start = edge_start, sandwich = "memory"),
               file = tdq_fit(nan, start = edge_start, sandwich = "file"))
  centre <- grepl("^(x0|y0)", names(coef(edge_small)))
  shift <- ifelse(grepl("^x0", names(coef(edge_small))), 2, 1)
  for (nm in names(fits)) {
    f <- fits[[nm]]
    expect_equal(coef(f)[!centre], coef(edge_small)[!centre], info = nm)
    expect_equal(unname(coef(f)[centre]), unname(coef(edge_small)[centre] + shift[centre]), info = nm)
    expect_equal(f$se, edge_small$se, tolerance = 1e-6, info = nm)
    expect_equal(f$ssq, edge_small$ssq, info = nm)
    # The criteria count the points used only: the smaller grid's.
    expect_identical(nobs(f), 650L, info = nm)
    expect_equal(as.numeric(logLik(f)), as.numeric(logLik(edge_small)), info = nm)
    expect_equal(AIC(f), AIC(edge_small), info = nm)
    expect_equal(glance(f)$TIC, glance(edge_small)$TIC, tolerance = 1e-6, info = nm)
    expect_identical(f$mask, edge_keep, info = nm)
    expect_true(all(is.na(residuals(f)[!edge_keep])) && !anyNA(residuals(f)[edge_keep]), info = nm)
  }
  expect_identical(coef(fits$mask), coef(fits$nan))
  expect_identical(coef(fits$weights), coef(fits$nan))
  expect_identical(fits$nan$left_out, c(missing = 130L))
  expect_identical(fits$mask$left_out, c(mask = 130L))
  expect_output(print(fits$nan), "Left out of every trial: 130 of 780 points \\(NA, NaN or Inf in a trial: 130\\)")
  expect_output(print(summary(fits$weights)), "130 of 780 points \\(weight Inf: 130\\)")
  # A down-weighted point is still an observation.
  wf <- w
  wf[!edge_keep] <- 1e300
  expect_identical(nobs(tdq_fit(edge_sim$trials, start = edge_start, weights = wf)), 780L)
  pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_silent(plot(fits$nan))
})

test_that("an infinite variance adds exact zeros to the library's sums", {
  theta <- as.vector(t(as.matrix(edge_small$regions)))
  y <- as.vector(edge_sim$trials[3:28, 2:26, 1])
  at <- c(1L, 77L, 650L)
  w <- rep(2, 650)
  w_inf <- replace(w, at, Inf)
  model <- tdqS4:::c_gauss(theta, 26, 25)
  # as the point's term were r^2 / w with r = 0 there
  expect_identical(tdqS4:::c_ssqgauss(theta, y, w_inf, 26, 25),
                   tdqS4:::c_ssqgauss(theta, replace(y, at, model[at]), w, 26, 25))
  G <- tdqS4:::c_fderiv(theta, 26, 25)
  r <- matrix(stats::rnorm(650 * 3), 650)
  K <- tcrossprod(r)
  K0 <- K
  K0[at, ] <- K0[, at] <- 0
  expect_identical(tdqS4:::c_inner_sandwich(G, w_inf, K, 650, 12)$meat,
                   tdqS4:::c_inner_sandwich(G, w, K0, 650, 12)$meat)
})

test_that("the start and the arguments handle points left out", {
  # What a left-out point holds does not matter to the start.
  avg <- rowMeans(edge_sim$trials, dims = 2L)
  ref <- tdq_start(avg, 2, mask = edge_keep)
  bad <- avg
  bad[!edge_keep] <- NA
  expect_identical(tdq_start(bad, 2), ref)
  bad[1, 1] <- 1e6
  expect_identical(tdq_start(bad, 2, mask = edge_keep), ref)
  expect_identical(tdq_start(avg, 2, weights = ifelse(edge_keep, 1, Inf)), ref)
  cases <- list(
    list(quote(tdq_fit(edge_sim$trials, k = 2, mask = edge_keep[, -1])), "`mask` must be NULL or a 30 by 26 logical matrix"),
    list(quote(tdq_fit(edge_sim$trials, k = 2, mask = replace(edge_keep, 3, NA))), "`mask` .*\\(no NA\\)"),
    list(quote(tdq_fit(edge_sim$trials, k = 2, outliers = "drop")), "`outliers` must be \"mask\" or \"keep\""),
    list(quote(tdq_fit(edge_sim$trials, k = 2, mask = edge_keep & FALSE)), "no point of the grid is left to fit: 780 of 780 points"),
    # an empty frame takes every point with it: it is named
    list(quote(tdq_fit(replace(edge_sim$trials, seq_len(780) + 780, NaN), k = 2)),
         "780 of 780 points \\(NA, NaN or Inf in a trial: 780\\); trial 2 holds no finite value .*leave it out of the trials"),
    # and so does a trial on a level of its own, far from the others at every point
    list(quote(tdq_fit(replace(edge_sim$trials, seq_len(780) + 2 * 780, edge_sim$trials[, , 3] + 1e4), k = 2)),
         "a value far from the other trials: 780\\); trial 3's mean over the points lies 10000 above .*outliers = \"keep\""),
    list(quote(tdq_fit(edge_sim$trials, k = 2, mask = row(edge_keep) == 15 & col(edge_keep) <= 11)),
         "the fit uses 11 points, fewer than its 12 free parameters: 769 of 780 points \\(`mask` FALSE: 769\\)"),
    list(quote(tdq_start(avg, 2, mask = 1)), "`mask` must be NULL or a 30 by 26 logical matrix"))
  for (case in cases) expect_error(eval(case[[1L]]), case[[2L]], class = "tdq_error")
})

test_that("a value far from the other trials leaves its point out, and tdq_select() finds the regions", {
  stars <- data.frame(x0 = c(10, 22, 15), y0 = c(9, 12, 22), sx = c(1.6, 2, 1.8), sy = c(1.6, 1.8, 2),
                      rho = c(0, 0.2, -0.1), amp = c(400, 500, 450))
  sim <- tdq_synthetic(32, 30, stars, trials = 12, sd = 1, corr = 1, seed = 1)
  tr <- sim$trials
  tr[26, 6, 5] <- tr[26, 6, 5] + 3000
  tr[7, 24, 9] <- tr[7, 24, 9] + 3000
  sel <- suppressWarnings(tdq_select(tr, k = 1:5, weights = sim$weights))
  expect_identical(sel$k, 3L)
  expect_identical(sel$fit$left_out, c(outlier = 2L))
  expect_false(sel$fit$mask[26, 6] || sel$fit$mask[7, 24])
  expect_identical(sum(!sel$fit$mask), 2L)
  # Every fit of the selection, held-out folds included, used the same
  # points: the scores are those of data without the two points.
  clean <- sim$trials
  clean[26, 6, ] <- clean[7, 24, ] <- NaN
  ref <- suppressWarnings(tdq_select(clean, k = 1:5, weights = sim$weights))
  expect_equal(sel$table$heldout, ref$table$heldout)
  # Kept, the two values choose a single region.
  kept <- suppressWarnings(tdq_select(tr, k = 1:5, weights = sim$weights, outliers = "keep"))
  expect_false(kept$k == 3L)
})

test_that("stuck and dead pixels are left out, and clean noise flags nothing", {
  stars <- data.frame(x0 = c(10, 22, 15), y0 = c(9, 12, 22), sx = c(1.6, 2, 1.8), sy = c(1.6, 1.8, 2),
                      rho = c(0, 0.2, -0.1), amp = c(4000, 5000, 4500))
  set.seed(3)
  mu <- 100 + tdq_model(stars, 32, 30)
  counts <- array(stats::rpois(32 * 30 * 12, rep(mu, 12)), c(32, 30, 12))
  counts[20, 20, ] <- 65535
  counts[5, 25, ] <- 0
  f <- tdq_fit(counts - 100, k = 3)
  expect_identical(f$left_out, c(stuck = 2L))
  expect_identical(which(!f$mask), c(20L + 19L * 32L, 5L + 24L * 32L))
  expect_true(all(abs(f$regions$sx[order(f$regions$x0)] - stars$sx[order(stars$x0)]) < 0.1))
  # A zero pixel in low counts is chance, not a dead pixel.
  low <- array(stats::rpois(40 * 40 * 6, 0.2), c(40, 40, 6))
  pass <- tdqS4:::trial_pass(low, rep(TRUE, 1600), TRUE)
  expect_false(any(tdqS4:::trial_outliers(low, rep(TRUE, 1600), pass)$stuck))
  # Gaussian noise, correlated or not, at several T: nothing flagged, and
  # the screen agrees with the median and MAD formed everywhere, also where
  # wild values of every size are present.
  for (nt in c(5L, 9L, 20L)) for (corr in c(0, 1.5)) {
    s <- tdq_synthetic(120, 100, stars, trials = nt, sd = 2, corr = corr, seed = nt)
    keep <- rep(TRUE, 12000)
    pass <- tdqS4:::trial_pass(s$trials, keep, TRUE)
    o <- tdqS4:::trial_outliers(s$trials, keep, pass)
    expect_false(any(o$outlier) || any(o$stuck), info = sprintf("T = %d, corr %g", nt, corr))
    hit <- s$trials
    at <- cbind(sample(120, 40, TRUE), sample(100, 40, TRUE), sample(nt, 40, TRUE))
    hit[at] <- hit[at] + 2 * 10^stats::runif(40, 0, 3)
    pass <- tdqS4:::trial_pass(hit, keep, TRUE)
    expect_identical(tdqS4:::trial_outliers(hit, keep, pass),
                     tdqS4:::trial_outliers(hit, keep, pass, screen = FALSE))
  }
  # Fewer than 5 trials: nothing is looked for, and the fit says so.
  few <- tdq_fit(edge_sim$trials[, , 1:4], k = 2)
  expect_length(few$left_out, 0L)
  expect_output(print(few), "No outliers across trials were looked for: with 4 trials")
})

test_that("the pass over the trials, band by band, gives the screen of sums of trial after trial over whole trials", {
  # Each point's deviations added in trial order over whole trials and the
  # screen's figures from them over the whole grid: the bands of columns
  # must leave every bit as it is, at band edges (3000 rows make bands of
  # 5 columns, so 7 columns end in a short band), with points left out,
  # with integer data and with values whose deviations overflow.
  literal <- function(tr, keep) {
    nt <- dim(tr)[3L]
    first <- as.vector(tr[, , 1L])
    lo <- hi <- first
    s1 <- s2 <- 0
    for (t in seq_len(nt)) {
      x <- as.vector(tr[, , t])
      lo <- pmin(lo, x)
      hi <- pmax(hi, x)
      s1 <- s1 + (x - first)
      s2 <- s2 + (x - first) * (x - first)
    }
    dl <- lo - first
    dh <- hi - first
    t1 <- s1 - dl - dh
    centre <- t1 / (nt - 2)
    ss <- s2 - dl * dl - dh * dh - t1 * centre
    ss[ss < 0] <- 0
    spread <- sqrt(ss / (nt - 3))
    spread[!keep] <- NA_real_
    centre <- centre + first
    kept <- lapply(seq_len(nt), function(t) tr[, , t][keep])
    list(flat = vapply(kept, function(v) min(v) == max(v), TRUE), constant = lo == hi, spread = spread,
         up = hi - centre, down = centre - lo)
  }
  set.seed(4)
  wide <- array(stats::rnorm(3000 * 7 * 5, 100, 3), c(3000, 7, 5))
  wide[, 3, 4] <- wide[, 3, 2]
  wide[c(1, 2999, 3000), c(1, 5, 6), ] <- rep(c(1e308, -1e308, 1e308, 0, 5), each = 9)
  wide[17, 2, ] <- 4
  ints <- array(stats::rpois(40 * 30 * 6, 5), c(40, 30, 6))
  ints[, , 2] <- 7L
  cases <- list(list(wide, rep(TRUE, 21000)), list(wide, stats::runif(21000) > 0.2),
                list(ints, rep(TRUE, 1200)))
  for (cs in cases) {
    pass <- tdqS4:::trial_pass(cs[[1]], cs[[2]], TRUE)
    ref <- literal(cs[[1]], cs[[2]])
    for (nm in c("flat", "constant")) expect_identical(pass[[nm]], ref[[nm]], info = nm)
    expect_true(identical(pass$spread, ref$spread, num.eq = FALSE))
    # a value lies beyond a reach from the others' mean as it did
    for (reach in list(0, 2, stats::runif(length(ref$up), 0, 20), Inf, NaN))
      expect_identical(pass$dev > reach, ref$up > reach | ref$down > reach)
  }
  # The formula itself, from its definition: the spread of a point's values
  # without its least and its largest, and its largest distance from their
  # mean.
  small <- wide[4:40, 2:4, ]
  pass <- tdqS4:::trial_pass(small, rep(TRUE, 111), TRUE)
  vals <- matrix(small, ncol = 5)
  trimmed <- apply(vals, 1L, function(v) sort(v)[2:4])
  centre <- colMeans(trimmed)
  expect_equal(pass$spread, apply(trimmed, 2L, stats::sd), tolerance = 1e-12)
  expect_equal(pass$dev, pmax(apply(vals, 1L, max) - centre, centre - apply(vals, 1L, min)), tolerance = 1e-12)
  # A trial constant on the 64 points probed but not elsewhere is not
  # constant; one constant everywhere is, with its value.
  probed <- ints
  third <- rep(9L, 1200)
  third[unique(round(seq(1, 1200, length.out = 64)))] <- 5L
  probed[, , 3] <- third
  flat <- tdqS4:::trial_pass(probed, rep(TRUE, 1200), FALSE)
  expect_identical(flat$flat, c(FALSE, TRUE, rep(FALSE, 4)))
  expect_identical(flat$first_t[2], 7L)
})

test_that("the neighbourhood means of the screen, band by band, are those of the whole grid at once", {
  # The whole grid padded with zeros, its three rows' sums and then its
  # three columns': the bands must give the same bytes at their edges
  # (2^15 rows make bands of 2 columns, so 5 columns end in a short band),
  # with NA among the values, a point with no neighbour left, and grids of
  # a single row or column.
  whole <- function(v, dimx, dimy) {
    ok <- !is.na(v)
    v[!ok] <- 0
    box <- function(z) {
      p <- matrix(0, dimx + 2L, dimy + 2L)
      p[2:(dimx + 1L), 2:(dimy + 1L)] <- z
      r <- p[1:dimx, , drop = FALSE] + p[1:dimx + 1L, , drop = FALSE] + p[1:dimx + 2L, , drop = FALSE]
      r[, 1:dimy, drop = FALSE] + r[, 1:dimy + 1L, drop = FALSE] + r[, 1:dimy + 2L, drop = FALSE]
    }
    count <- box(ok)
    out <- as.vector(box(v) / count)
    out[count == 0] <- NA_real_
    out
  }
  set.seed(9)
  tall <- stats::rexp(2^15 * 5)
  holes <- replace(tall, c(1, 2^15, 2^15 + 7, sample(length(tall), 500)), NA)
  lone <- rep(NA_real_, 12)
  lone[5] <- 3
  cases <- list(list(tall, 2^15, 5L), list(holes, 2^15, 5L), list(holes[1:(3 * 2^15)], 3L, 2^15),
                list(lone, 3L, 4L), list(2.5, 1L, 1L), list(c(1, NA, 4, 8), 1L, 4L), list(c(1, NA, 4, 8), 4L, 1L))
  for (cs in cases)
    expect_true(identical(tdqS4:::neighbourhood_mean(cs[[1]], cs[[2]], cs[[3]]), whole(cs[[1]], cs[[2]], cs[[3]]),
                          num.eq = FALSE), info = paste(cs[[2]], cs[[3]]))
  # and the means themselves: a point's neighbours on the grid, NA left out
  expect_equal(tdqS4:::neighbourhood_mean(c(1, 2, 3, 4, NA, 6), 2L, 3L), c(2.5, 2.5, 3.2, 3.2, 13 / 3, 13 / 3))
})

test_that("the trials as given fit to the bytes of trials blanked by hand at the points left out", {
  # Nothing copies the trials to blank the points left out: the average,
  # the start's noise, the scores on the windows and of a background, and
  # the library's routes each read 0 there.  The reference is the fit of
  # trials set to 0 there by hand, those points masked.
  set.seed(8)
  crowd <- tdq_crowded(96, 96, k = 9, trials = 8, spread = c(1.5, 3), seed = 4)
  hit <- crowd$trials
  hit[cbind(sample(96, 12, TRUE), sample(96, 12, TRUE), sample(8, 12, TRUE))] <- 400
  hit[1, 1, 3] <- NaN
  hit[96, 96, 8] <- -Inf
  hit[40, 41, 2] <- 1e308
  demo <- edge_sim$trials
  demo[7, 9, 5] <- 1e4
  demo[2, 20, 1] <- NA
  w <- matrix(1, 30, 26)
  w[25, 3] <- Inf
  cases <- list(
    windows = list(trials = hit, k = 9),
    windows_constant = list(trials = hit + 20, k = 9, background = "constant"),
    dense_plane = list(trials = demo, start = edge_start, weights = w, mask = edge_keep, background = "plane"),
    memory = list(trials = demo, start = edge_start, weights = w, sandwich = "memory"))
  parts <- c("coefficients", "se", "fitted", "residuals", "data", "scores", "bread", "meat", "cov_factor",
             "vcov", "ssq", "start", "background_se", "mask")
  for (nm in names(cases)) {
    args <- cases[[nm]]
    f <- suppressWarnings(do.call(tdq_fit, args))
    expect_gt(sum(!f$mask), 0)
    blanked <- args$trials
    blanked[rep(!f$mask, dim(blanked)[3L])] <- 0
    args$trials <- blanked
    args$mask <- f$mask
    args$outliers <- "keep"
    ref <- suppressWarnings(do.call(tdq_fit, args))
    for (p in parts) expect_true(identical(f[[p]], ref[[p]], num.eq = FALSE), info = paste(nm, p))
  }
})

test_that("trials that carry no noise are refused by number, with the likely cause", {
  tr <- edge_sim$trials
  copy2 <- tr[, , c(1, 1)]
  expect_error(tdq_fit(copy2, k = 2), "trial 2 is a copy of trial 1.*single image \\(trials\\[, , 1\\]\\)",
               class = "tdq_error")
  dup <- tr
  dup[, , 7] <- dup[, , 3]
  expect_error(tdq_fit(dup, k = 2), "trial 7 is a copy of trial 3: identical trials carry no information",
               class = "tdq_error")
  # A copy that differs only where points are left out is still a copy.
  dup[1, 1, 7] <- NaN
  expect_error(tdq_fit(dup, k = 2), "trial 7 is a copy of trial 3", class = "tdq_error")
  zeros <- tr
  zeros[, , 2:12] <- 0
  expect_error(tdq_fit(zeros, k = 2), "trials 2, 3, 4, 5, 6, 7, 8, 9, 10, 11 and 1 more are constant \\(0 at every point used\\).*truncated",
               class = "tdq_error")
  # In a study, such a dataset is its failure row; the others are fitted.
  study <- tdq_fit_many(list(good = tr, truncated = zeros), k = 2)
  expect_identical(study$status$failed, c(FALSE, TRUE))
  expect_match(study$status$message[2], "constant \\(0 at every point used\\)")
})

test_that("a trials-first array is fitted with a warning that names the aperm()", {
  py <- aperm(edge_sim$trials[1:26, 1:26, 1:6], c(3, 1, 2))
  w <- tryCatch(tdq_fit(py, k = 1), tdq_layout_warning = function(w) w)
  expect_s3_class(w, "tdq_warning")
  expect_match(conditionMessage(w), "6 by 26 by 26 array, read as a 6 by 26 grid with 26 trials.*aperm\\(x, c\\(2, 3, 1\\)\\)")
  expect_no_warning(tdq_fit(aperm(py, c(2, 3, 1)), k = 2), class = "tdq_layout_warning")
})

test_that("a point of huge weight does not change the selection, whatever its value", {
  sim <- tdq_synthetic(28, 26, regions = data.frame(x0 = c(8, 18, 12), y0 = c(8, 10, 18), sx = 1.8, sy = 1.6,
                                                    rho = 0, amp = c(80, 100, 90)),
                       trials = 8, sd = 1, corr = 1, seed = 2)
  w <- matrix(1, 28, 26)
  w[14, 13] <- 1e300
  a <- sim$trials
  b <- sim$trials
  a[14, 13, ] <- 0
  b[14, 13, ] <- 1e6 + stats::rnorm(8)
  ta <- suppressWarnings(tdq_select(a, k = 2:4, weights = w, outliers = "keep"))$table
  tb <- suppressWarnings(tdq_select(b, k = 2:4, weights = w, outliers = "keep"))$table
  cols <- c("heldout", "logLik", "AIC", "BIC", "TIC", "ssq")
  expect_equal(tb[cols], ta[cols], tolerance = 1e-6)
})

test_that("slim fits of a study show the same points left out", {
  tr <- edge_sim$trials
  tr[1:2, , 3] <- NaN
  study <- tdq_fit_many(list(a = tr), k = 2)
  slim <- study$fits$a
  full <- tdq_fit(tr, k = 2)
  expect_null(slim$mask)
  expect_identical(residuals(slim), residuals(full))
  expect_identical(glance(slim), glance(full))
  expect_identical(tdqS4:::fit_mask(slim), full$mask)
})
