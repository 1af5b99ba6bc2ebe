# Small fixtures shared by the R suite.

# One proper region in the middle of a 3 by 3 grid, and two on a 5 by 4 grid.
reg1 <- data.frame(x0 = 2, y0 = 2, sx = 1, sy = 1, rho = 0, amp = 1)
reg2 <- data.frame(x0 = c(2.2, 3.6), y0 = c(1.8, 3.1), sx = c(1.1, 0.8),
                   sy = c(0.9, 1.3), rho = c(0.2, -0.35), amp = c(3, 2))

# Two regions on a 24 by 20 grid, 12 trials of correlated noise, and their
# fit by the default route: the fit that the generics and the derived
# quantities are tested on.
sim_two <- tdq_synthetic(dimx = 24, dimy = 20, regions = data.frame(
  x0 = c(8, 16), y0 = c(7, 13), sx = c(2, 2.5), sy = c(1.5, 2), rho = c(0.3, -0.2),
  amp = c(60, 90)), trials = 12, sd = 0.5, corr = 1, seed = 5)
fit_two <- tdq_fit(sim_two$trials, k = 2, weights = sim_two$weights)

# A scratch directory for the residual files, removed when the test ends.
local_dir <- function(env = parent.frame()) {
  dir <- tempfile("tdqS4-test-")
  dir.create(dir)
  withr::defer(unlink(dir, recursive = TRUE), envir = env)
  dir
}

# A residual file read in the middle of a sum by hand, which warns (class
# tdq_unfinished) that it holds part of a sum at most.
read_part_sum <- function(...) suppressWarnings(tdq_residuals_read(...), classes = "tdq_unfinished")
