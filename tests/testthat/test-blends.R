# Fields the search could lose itself in: regions the data cannot tell
# apart, and crowded fields whose searches on the regions still moving
# nest.

# Five separate regions with the shapes fixed, and a sixth on top of the
# first, 1e-10 to its right.
blend_regions <- data.frame(x0 = c(16, 48, 16, 48, 32), y0 = c(16, 16, 48, 48, 32), sx = 3, sy = 2.5,
                            rho = 0.1, amp = c(300, 250, 280, 320, 260))
blend_data <- tdq_synthetic(64, 64, blend_regions, trials = 8, sd = 0.5, seed = 4)

test_that("a pair the data cannot separate: its amplitudes flagged, every other region keeps its standard errors", {
  start <- rbind(blend_regions, blend_regions[1, ])
  start$x0[6] <- 16 + 1e-10
  fixed <- c(sx = 3, sy = 2.5, rho = 0.1, x0.1 = 16, y0.1 = 16, x0.6 = 16 + 1e-10, y0.6 = 16)
  alone <- tdq_fit(blend_data$trials, start = blend_regions, weights = blend_data$weights,
                   fixed = c(sx = 3, sy = 2.5, rho = 0.1, x0.1 = 16, y0.1 = 16))
  for (path in c("dense", "windows")) {
    withr::local_options(tdqS4.search_path = path)
    expect_warning(f <- tdq_fit(blend_data$trials, start = start, weights = blend_data$weights, fixed = fixed),
                   "amp.1, amp.6 of regions 1, 6", class = "tdq_undetermined")
    expect_identical(f$optimizer$message, "converged", info = path)
    expect_true(all(is.na(f$se$amp[c(1, 6)])), info = path)
    expect_true(all(is.na(vcov(f)[c("amp.1", "amp.6"), ])), info = path)
    # the others: the standard errors of the identified part, as without the twin
    expect_equal(as.matrix(f$se[2:5, ]), as.matrix(alone$se[2:5, ]), tolerance = 1e-5,
                 ignore_attr = TRUE, info = path)
    # an interior optimum of 8 trials: what the convergence test leaves of
    # the scores' sum is no dimension of the covariance
    expect_identical(f$rank, 7L, info = path)
  }
})

test_that("a search on the regions still moving is never handed its own problem back", {
  # 40 regions whose moving ones' neighbourhood was the whole problem: the
  # nested searches recursed until the C stack ran out (hence a child
  # process).  Every nested search must be smaller than its parent, and
  # they nest at most two deep.
  res <- run_child_r(c(
    "library(tdqS4)",
    "ns <- asNamespace('tdqS4'); steps <- get('gauss_newton_steps', ns); seen <- NULL",
    "assignInNamespace('gauss_newton_steps', function(theta, ..., depth = 0L) {",
    "  seen <<- rbind(seen, c(depth, length(theta) %/% 6L)); steps(theta, ..., depth = depth)",
    "}, 'tdqS4')",
    "s <- tdq_crowded(256, 256, k = 40, trials = 8, spread = c(4, 8), seed = 3)",
    "f <- suppressWarnings(tdq_fit(s$trials, start = tdq_start(rowMeans(s$trials, dims = 2), 40)))",
    "nested <- seen[seen[, 1] > 0, , drop = FALSE]",
    "cat('RESULT', f$optimizer$message, max(seen[, 1]), all(nested[, 2] < 40), nrow(nested) > 0, '\\n')"))
  expect_identical(res$status, 0L, info = res$output)
  expect_match(res$output, "RESULT converged [12] TRUE TRUE")
})
