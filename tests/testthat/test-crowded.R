# The crowded-image generator: its default case (the fit benchmark's data)
# and fields of many small regions at a given density.

test_that("the default call gives the data it always gave, bit for bit", {
  s <- tdq_crowded()
  expect_identical(dim(s$trials), c(512L, 512L, 20L))
  expect_identical(nrow(s$regions), 10L)
  expect_identical(sprintf("%a", c(sum(s$trials), s$trials[100, 200, 7], sum(s$truth))),
                   c("0x1.faed1877edbfap+21", "-0x1.80bd7e462dbc2p-1", "0x1.9561f6db07c43p+17"))
  expect_identical(sprintf("%a", unlist(s$regions[1, ])),
                   sprintf("%a", c(382.63189358753152, 314.29465617123060, 22.372207915410399,
                                   20.943389797583222, 0.43470523110590875, 10415.051562042694)))
})

test_that("many small regions: within their ranges, apart, away from the edges", {
  withr::local_seed(9)
  before <- .Random.seed
  cr <- tdq_crowded(400, 300, k = 45, trials = 3, spread = c(1.5, 4), height = c(3, 10), rho = 0.4, seed = 7)
  expect_identical(.Random.seed, before)
  r <- cr$regions
  expect_identical(nrow(r), 45L)
  expect_identical(dim(cr$trials), c(400L, 300L, 3L))
  expect_true(all(r$sx >= 1.5 & r$sx <= 4 & r$sy >= 1.5 & r$sy <= 4 & abs(r$rho) <= 0.4))
  expect_true(all(r$x0 >= 6 & r$x0 <= 401 - 6 & r$y0 >= 6 & r$y0 <= 301 - 6))
  # peak heights 3 to 10 noise sd
  height <- r$amp / (2 * pi * r$sx * r$sy * sqrt(1 - r$rho^2))
  expect_true(all(height >= 3 & height <= 10))
  d <- as.matrix(stats::dist(r[c("x0", "y0")]))
  big <- outer(pmax(r$sx, r$sy), pmax(r$sx, r$sy), pmax)
  expect_true(all(d[upper.tri(d)] >= big[upper.tri(big)]))
  expect_identical(tdq_crowded(400, 300, k = 45, trials = 1, spread = c(1.5, 4), height = c(3, 10),
                               rho = 0.4, seed = 7)$regions, r)
  expect_error(tdq_crowded(100, k = 3, rho = 1), "`rho` must be a single number from 0 to below 1",
               class = "tdq_error")
})

test_that("separation and shape: blends allowed at 0, circles share the elliptical draws", {
  args <- list(200, 160, k = 50, trials = 1, spread = c(1.5, 4), height = c(3, 10), rho = 0.4, seed = 4)
  sep1 <- do.call(tdq_crowded, c(args, separation = 1))
  expect_identical(sep1, do.call(tdq_crowded, args))
  pair_min <- function(r) {
    d <- as.matrix(stats::dist(r[c("x0", "y0")]))
    big <- outer(pmax(r$sx, r$sy), pmax(r$sx, r$sy), pmax)
    min((d / big)[upper.tri(d)])
  }
  expect_gte(pair_min(do.call(tdq_crowded, c(args, separation = 2))$regions), 2)
  # with no separation the centres are the first draws, and some pairs blend
  blend <- do.call(tdq_crowded, c(args, separation = 0))$regions
  expect_lt(pair_min(blend), 1)
  circ <- do.call(tdq_crowded, c(args, shape = "circular"))$regions
  expect_identical(circ$sy, circ$sx)
  expect_identical(circ$rho, numeric(50))
  expect_identical(circ$sx, sep1$regions$sx)
  height <- circ$amp / (2 * pi * circ$sx^2)
  expect_equal(height, sep1$regions$amp / (2 * pi * sep1$regions$sx * sep1$regions$sy *
                                             sqrt(1 - sep1$regions$rho^2)))
  expect_error(tdq_crowded(100, k = 3, separation = -1), "`separation`", class = "tdq_error")
  expect_error(tdq_crowded(100, k = 3, shape = "round"), "`shape`", class = "tdq_error")
  expect_error(tdq_crowded(100, k = 40, spread = c(4, 8), separation = 5), "smaller `separation`",
               class = "tdq_error")
})
