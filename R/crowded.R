# A crowded image with known truth: many wide regions placed at random so
# that their flanks overlap, the hard case for starting values and for the
# optimiser.  The benchmark of the whole fit and the tests use it.
#
# Centres are drawn uniformly on the grid, away from its edges by one and a
# half of the largest spread, and redrawn while two centres are closer than
# `separation` times the larger of their two spreads.  The default of 1 lets
# half-maximum ellipses touch and cross but keeps regions separable; 0 places
# centres independently, so that some pairs blend into one bump.  Peak
# heights are drawn between `height` times the noise's sd, the amplitude
# being the volume that gives that height.
#
# Circular regions take the same draws as elliptical ones (sy and rho are
# drawn and then replaced by sx and 0), so that the random stream, and with
# it the heights and the noise, stay aligned between the two shapes.

tdq_crowded <- function(dimx = 512, dimy = dimx, k = 10, trials = 20,
                        spread = c(16, 40), height = c(2, 6), rho = 0.5, sd = 1, corr = 1, seed = 1,
                        separation = 1, shape = c("elliptical", "circular")) {
  g <- grid_size(dimx, dimy)
  dimx <- g[["dimx"]]
  dimy <- g[["dimy"]]
  k <- as_count(k, "k")
  spread <- as_range(spread, "spread")
  height <- as_range(height, "height")
  rho_max <- as_number(rho, "rho", min = 0, max = 1, below = TRUE)
  sd <- as_number(sd, "sd", positive = TRUE)
  seed <- as_count(seed, "seed", min = 0)
  separation <- as_number(separation, "separation", min = 0)
  circular <- as_choice(shape, "shape", c("elliptical", "circular")) == "circular"
  margin <- 1.5 * spread[2L]
  if (dimx <= 2 * margin || dimy <= 2 * margin)
    tdq_fail(sprintf("`dimx` and `dimy` must exceed %g (three times the largest spread) to place regions away from the edges; got %d by %d",
                     2 * margin, dimx, dimy))
  with_seed(seed, {
    sx <- stats::runif(k, spread[1L], spread[2L])
    sy <- stats::runif(k, spread[1L], spread[2L])
    rho <- stats::runif(k, -rho_max, rho_max)
    h <- stats::runif(k, height[1L], height[2L]) * sd
    if (circular) {
      sy <- sx
      rho <- numeric(k)
    }
    apart <- separation * pmax(sx, sy)
    x0 <- y0 <- numeric(k)
    for (r in seq_len(k)) {
      for (attempt in seq_len(10000L)) {
        x0[r] <- stats::runif(1L, margin, dimx + 1 - margin)
        y0[r] <- stats::runif(1L, margin, dimy + 1 - margin)
        near <- seq_len(r - 1L)
        if (all((x0[r] - x0[near])^2 + (y0[r] - y0[near])^2 >= pmax(apart[r], apart[near])^2)) break
        if (attempt == 10000L)
          tdq_fail(sprintf("could not place %d regions of spreads up to %g at least %g spreads apart on a %d by %d grid; ask for fewer or narrower regions, or a smaller `separation`",
                           k, spread[2L], separation, dimx, dimy))
      }
    }
    regions <- data.frame(x0 = x0, y0 = y0, sx = sx, sy = sy, rho = rho,
                          amp = h * 2 * pi * sx * sy * sqrt(1 - rho^2))
    tdq_synthetic(dimx, dimy, regions, trials = trials, sd = sd, corr = corr, seed = NULL)
  })
}
