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
  # they nest at most two deep.  Plain steps, which the nested searches
  # follow on this field.
  res <- run_child_r(c(
    "library(tdqS4)",
    "options(tdqS4.secant = FALSE)",
    "ns <- asNamespace('tdqS4'); steps <- get('gauss_newton_steps', ns); seen <- NULL",
    "assignInNamespace('gauss_newton_steps', function(model, theta, ...) {",
    "  seen <<- rbind(seen, c(if (is.null(list(...)$depth)) 0L else list(...)$depth, length(theta) %/% 6L))",
    "  steps(model, theta, ...)",
    "}, 'tdqS4')",
    "s <- tdq_crowded(256, 256, k = 40, trials = 8, spread = c(4, 8), seed = 3)",
    "f <- suppressWarnings(tdq_fit(s$trials, start = tdq_start(rowMeans(s$trials, dims = 2), 40)))",
    "nested <- seen[seen[, 1] > 0, , drop = FALSE]",
    "cat('RESULT', f$optimizer$message, max(seen[, 1]), all(nested[, 2] < 40), nrow(nested) > 0, '\\n')"))
  expect_identical(res$status, 0L, info = res$output)
  expect_match(res$output, "RESULT converged [12] TRUE TRUE")
})

test_that("a region whose window runs past a quarter of the grid is held at a stated bound, its errors NA", {
  # ten small regions of fixed shape on a broad bump, and an eleventh started
  # small on that bump: its spreads grow towards the bump's 25
  small <- data.frame(x0 = c(20, 60, 100, 20, 60, 100, 20, 100, 40, 80),
                      y0 = c(20, 20, 20, 60, 100, 60, 100, 100, 40, 80), sx = 1.5, sy = 1.8, rho = 0, amp = 60)
  s <- tdq_synthetic(128, 128, rbind(small, data.frame(x0 = 64, y0 = 64, sx = 25, sy = 25, rho = 0, amp = 2e4)),
                     trials = 6, sd = 0.3, seed = 2)
  start <- rbind(small, data.frame(x0 = 64, y0 = 64, sx = 3, sy = 3, rho = 0, amp = 200))
  shapes <- stats::setNames(rep(c(1.5, 1.8), 10), paste0(c("sx.", "sy."), rep(1:10, each = 2)))
  withr::local_options(tdqS4.search_path = "windows")
  held <- NULL
  f <- withCallingHandlers(tdq_fit(s$trials, start = start, fixed = shapes), tdq_held = function(w) held <<- w,
                           warning = function(w) invokeRestart("muffleWarning"))
  expect_match(conditionMessage(held), "window of region 11 grew past a quarter of the grid")
  expect_match(conditionMessage(held), sprintf("sx.11 = %.6g", f$regions$sx[11]), fixed = TRUE)
  expect_identical(f$optimizer$message, "converged")
  expect_identical(f$upper[c("sx.11", "sy.11")], coef(f)[c("sx.11", "sy.11")])
  expect_true(all(f$at_bound[c("sx.11", "sy.11")]))
  # its window, where the search left it, is the grid's quarter or more
  expect_gt(tdqS4:::region_windows(coef(f), 128, 128)$npts[11], 128^2 / 4)
  expect_true(all(is.na(unlist(f$se[11, ]))))
  expect_true(all(is.finite(unlist(f$se[1:10, c("x0", "y0", "amp")]))))

  # one image of the same field: its model-based errors and covariance are
  # NA for the held region too, the others' still there
  one <- suppressWarnings(tdq_fit(s$trials[, , 1, drop = FALSE], start = start, fixed = shapes))
  expect_identical(one$se_type, "model")
  expect_true(all(is.na(unlist(one$se[11, ]))))
  expect_true(all(is.finite(unlist(one$se[1:10, c("x0", "y0", "amp")]))))
  V <- vcov(one)
  expect_true(all(is.na(V[61:66, ])) && all(is.na(V[, 61:66])))
  expect_true(all(is.finite(V[1:60, 1:60])))
  expect_true(all(is.na(confint(one)[61:66, ])))
})

test_that("the windows' memory is foreseen: counted exactly, refused beyond the budget before the search", {
  # the count of windows over each point gives the windows' points and
  # their pairwise overlaps as the layout has them
  cr <- tdq_crowded(90, 70, k = 12, trials = 1, spread = c(1.5, 4), separation = 0, seed = 3)
  theta <- as.vector(t(as.matrix(cr$regions)))
  lay <- tdqS4:::window_layout(theta, 90, 70, tdqS4:::.tdq_window_pad)
  lay$pairs <- tdqS4:::window_pairs(lay)
  need <- tdqS4:::search_memory(theta, 90, 70, "windows")
  expect_identical(need$points, sum(as.double(lay$npts)))
  expect_identical(need$overlap, as.double(sum(lengths(lay$pairs$at))))
  # from the pairs of windows (at most as many as grid points) or from the
  # count over the grid (more), against each window counted point by point:
  # boxes nested, equal, at the grid's edges and empty
  point_by_point <- function(wd, dimx, dimy) {
    cover <- matrix(0, dimx, dimy)
    for (i in which(wd$npts > 0)) {
      cover[wd$x1[i]:wd$x2[i], wd$y1[i]:wd$y2[i]] <- cover[wd$x1[i]:wd$x2[i], wd$y1[i]:wd$y2[i]] + 1
    }
    list(points = sum(cover), overlap = sum(cover * (cover - 1) / 2))
  }
  set.seed(5)
  for (g in list(c(6, 5, 20), c(40, 30, 12))) {
    x1 <- sample(g[1], g[3], TRUE)
    y1 <- sample(g[2], g[3], TRUE)
    wd <- data.frame(x1 = x1, x2 = pmin(g[1], x1 + sample(0:9, g[3], TRUE)), y1 = y1,
                     y2 = pmin(g[2], y1 + sample(0:9, g[3], TRUE)))
    wd[2, ] <- wd[1, ]
    wd[3, ] <- c(1, g[1], 1, g[2])
    wd[4, ] <- c(3, 2, 1, 1)
    wd$npts <- pmax(0, wd$x2 - wd$x1 + 1) * pmax(0, wd$y2 - wd$y1 + 1)
    expect_identical(tdqS4:::window_overlaps(wd, g[1], g[2]), point_by_point(wd, g[1], g[2]), info = g[1])
  }

  # a field of blends that today's search took past a limit of 1.5 GB, and
  # a small one that fits under it
  res <- run_child_r(c(
    "library(tdqS4)",
    "s <- tdq_crowded(768, k = 150, spread = c(6, 14), separation = 0, trials = 2, seed = 2)",
    "e <- tryCatch(tdq_fit(s$trials, start = s$regions), error = identity)",
    "cat('BIG', class(e)[1], conditionMessage(e), '\\n')",
    "s <- tdq_crowded(200, k = 12, spread = c(1.5, 4), separation = 0, trials = 4, seed = 2)",
    "f <- suppressWarnings(tdq_fit(s$trials, start = s$regions))",
    "cat('SMALL', class(f), f$optimizer$convergence, '\\n')"), vmem = 1500000)
  expect_identical(res$status, 0L, info = res$output)
  expect_match(res$output, "BIG tdq_error tdq_fit(): the search would need about", fixed = TRUE)
  expect_match(res$output, "the memory budget of 0.7[0-9] GiB \\(half of the address-space limit \\(ulimit -v\\)\\)")
  expect_match(res$output, "fewer or narrower regions", fixed = TRUE)
  expect_match(res$output, "SMALL tdq_fit 0", fixed = TRUE)
})

test_that("the budget set by option: the dense gradient and the start's refit boxes are refused beyond it", {
  s <- tdq_crowded(320, k = 8, trials = 2, spread = c(16, 30), seed = 5)
  withr::local_options(tdqS4.memory = 5e7)
  expect_error(tdq_fit(s$trials, start = s$regions),
               "dense search's gradient of 102400 points by 48 parameters.*budget of 0.05 GiB \\(options\\(tdqS4.memory\\)\\)",
               class = "tdq_error")
  # a box of the whole 1600 by 1600 grid for 49 regions (the default
  # crowded field at 1000 regions), refused before its gradient is formed
  withr::local_options(tdqS4.memory = 2^32)
  expect_error(tdqS4:::check_box_memory(1600, 1600, 294), "refit of 49 neighbouring regions on a box of 1600 by 1600",
               class = "tdq_error")
  expect_silent(tdqS4:::check_box_memory(200, 200, 294))
  # without a limit the budget is half the machine's memory, read from
  # /proc/meminfo: the same bytes as ps reports
  if (file.exists("/proc/meminfo")) expect_identical(tdqS4:::machine_memory(), ps::ps_system_memory()$total)
})
