# Small fixtures shared by the R suite.

# One proper region in the middle of a 3 by 3 grid, and two on a 5 by 4 grid.
reg1 <- data.frame(x0 = 2, y0 = 2, sx = 1, sy = 1, rho = 0, amp = 1)
reg2 <- data.frame(x0 = c(2.2, 3.6), y0 = c(1.8, 3.1), sx = c(1.1, 0.8),
                   sy = c(0.9, 1.3), rho = c(0.2, -0.35), amp = c(3, 2))

# A scratch directory for the residual files, removed when the test ends.
local_dir <- function(env = parent.frame()) {
  dir <- tempfile("tdqS4-test-")
  dir.create(dir)
  withr::defer(unlink(dir, recursive = TRUE), envir = env)
  dir
}
