# Choosing the number of regions by held-out trials.

two <- data.frame(x0 = c(8, 16), y0 = c(7, 13), sx = c(2, 2.5), sy = c(1.5, 2), rho = c(0.3, -0.2),
                  amp = c(60, 90))

test_that("trials are dealt to folds in turn, and each fold is scored on the fit of the others", {
  expect_identical(tdqS4:::fold_of(7L, 3L), c(1L, 2L, 3L, 1L, 2L, 3L, 1L))
  expect_identical(tdqS4:::fold_of(4L, 2L), c(1L, 2L, 1L, 2L))
  sim <- tdq_synthetic(dimx = 24, dimy = 20, regions = two, trials = 7, sd = 0.5, corr = 1, seed = 3)
  sel <- suppressWarnings(tdq_select(sim$trials, k = 1:3, weights = sim$weights, folds = 3,
                                     progress = FALSE))
  tab <- sel$table
  expect_identical(sel$criterion, "heldout")
  expect_identical(sel$folds, c(1L, 2L, 3L, 1L, 2L, 3L, 1L))
  expect_identical(sel$k, 2L)
  expect_identical(sel$k, tab$k[which.min(tab$heldout)])
  # The chosen fit is the one on all trials.
  expect_identical(sel$fit, sel$fits[["2"]])
  expect_identical(sel$fit$ntrials, 7L)
  # One region has one start, so its fold fits are tdq_fit's own on the
  # other folds' trials.
  for (f in 1:3) {
    held <- sel$folds == f
    own <- tdq_fit(sim$trials[, , !held], k = 1, weights = sim$weights)
    avg <- rowMeans(sim$trials[, , held], dims = 2)
    expect_equal(sel$heldout[1, f], sum((avg - fitted(own))^2 / sim$weights), tolerance = 1e-12)
  }
  expect_equal(tab$heldout, unname(rowSums(sel$heldout)))
  expect_equal(tab$heldout_se, unname(sqrt(3) * apply(sel$heldout, 1, sd)))
  expect_output(print(sel), "chosen by held-out trials \\(3 folds\\) \\(\\*\\): 2")
  expect_output(print(sel), "heldout_se")
  pdf(NULL)
  on.exit(dev.off())
  expect_silent(plot(sel))
  expect_silent(plot(sel, which = c("TIC", "heldout")))
})

test_that("the table is the same every run, whatever the random stream", {
  sim <- tdq_synthetic(dimx = 24, dimy = 20, regions = two, trials = 4, sd = 0.5, corr = 1, seed = 4)
  run <- function(seed) {
    set.seed(seed)
    suppressWarnings(tdq_select(sim$trials, k = 1:3, weights = sim$weights, progress = FALSE))
  }
  a <- run(1)
  b <- run(2)
  expect_identical(a$table, b$table)
  expect_identical(a$heldout, b$heldout)
  # Two folds: no spread across them is reported.
  expect_true(all(is.na(a$table$heldout_se)))
  expect_true(all(is.finite(a$table$heldout)))
})

test_that("a k whose fold fit fails is NA in the held-out column, with the fold's message", {
  sim <- tdq_synthetic(dimx = 24, dimy = 20, regions = two, trials = 8, sd = 0.5, corr = 1, seed = 2)
  real <- local_stub("tdq_fit", function(trials, k = NULL, ...) {
    if (dim(trials)[3] == 4L && identical(k, 2L) && trials[1, 1, 1] == sim$trials[1, 1, 2])
      stop("the search left the grid")
    real(trials, k = k, ...)
  })
  sel <- suppressWarnings(tdq_select(sim$trials, k = 1:3, weights = sim$weights, progress = FALSE))
  tab <- sel$table
  expect_true(is.na(tab$heldout[2]))
  expect_true(all(is.finite(tab$heldout[-2])))
  # The fit on all trials and the criteria of k = 2 are still there.
  expect_true(is.finite(tab$TIC[2]))
  expect_false(is.null(sel$fits[["2"]]))
  expect_true(is.na(sel$heldout["2", "fold 1"]))
  expect_true(is.finite(sel$heldout["2", "fold 2"]))
  expect_match(sel$messages[["2"]], "held-out fold 1: the search left the grid", fixed = TRUE, all = FALSE)
  expect_false(sel$k == 2L)
})

test_that("folds are limited to T / 2, and too few trials for two folds say to use TIC", {
  sim <- tdq_synthetic(dimx = 12, dimy = 12, regions = two[1, ], trials = 6, seed = 1)
  cases <- list(list(trials = 6, folds = 4), list(trials = 6, folds = 1), list(trials = 6, folds = 2.5),
                list(trials = 6, folds = "2"), list(trials = 3, folds = 2), list(trials = 2, folds = 2))
  for (cs in cases)
    expect_error(tdq_select(sim$trials[, , seq_len(cs$trials)], k = 1, folds = cs$folds, progress = FALSE),
                 class = "tdq_error", regexp = "`folds`", info = paste(cs, collapse = " "))
  expect_error(tdq_select(sim$trials[, , 1:3], k = 1, progress = FALSE), "at most T / 2 = 1.*\"TIC\"")
  # Three folds of two trials each, the most six trials allow.
  expect_identical(dim(tdq_select(sim$trials, k = 1, folds = 3, progress = FALSE)$heldout), c(1L, 3L))
  # TIC needs no held-out trials: three trials are enough, and no fold fit is made.
  sel <- tdq_select(sim$trials[, , 1:3], k = 1, criterion = "TIC", progress = FALSE)
  expect_null(sel$heldout)
  expect_true(is.na(sel$table$heldout))
  pdf(NULL)
  on.exit(dev.off())
  expect_error(plot(sel, which = "heldout"), class = "tdq_error", regexp = "`which`")
})
