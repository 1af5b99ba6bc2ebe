# Synthetic data with known truth: the demonstration and the tests fit it.
#
# Each trial is the model of `regions` plus noise.  The noise is white
# Gaussian noise smoothed with a Gaussian kernel of spread `corr` (so
# neighbouring points are correlated, as in real images, and a naive
# least-squares standard error would be wrong) and rescaled so that its
# variance at every point is exactly sd^2.

tdq_demo_regions <- function() {
  data.frame(x0 = c(20, 44, 26), y0 = c(22, 40, 48), sx = c(3, 5, 2.5),
             sy = c(4, 3, 2), rho = c(0.3, -0.4, 0), amp = c(400, 600, 250))
}

tdq_synthetic <- function(dimx = 64, dimy = 64, regions = tdq_demo_regions(), trials = 20,
                          sd = 1, corr = 1, seed = 1) {
  g <- grid_size(dimx, dimy)
  dimx <- g[["dimx"]]
  dimy <- g[["dimy"]]
  theta <- as_theta(regions)
  trials <- as_count(trials, "trials")
  sdm <- as_noise_sd(sd, c(dimx, dimy))
  corr <- as_number(corr, "corr", min = 0)
  if (!is.null(seed)) seed <- as_count(seed, "seed", min = 0)
  truth <- matrix(exact_model(theta, dimx, dimy), dimx, dimy)
  noise <- function() {
    out <- array(0, c(dimx, dimy, trials))
    for (t in seq_len(trials)) {
      z <- matrix(stats::rnorm(dimx * dimy), dimx, dimy)
      out[, , t] <- truth + sdm * smooth_noise(z, corr)
    }
    out
  }
  out <- if (is.null(seed)) noise() else with_seed(seed, noise())
  list(trials = out, regions = tdq_regions(theta), truth = truth,
       weights = matrix(sdm^2, dimx, dimy))
}

# ---- the arguments ----------------------------------------------------------

# The synthetic noise's standard deviation, one for all points or one per
# point, repeated to one per point.
as_noise_sd <- function(sd, dims) {
  if (!is_grid_values(sd, dims))
    tdq_stop("sd", sprintf("one positive number or a %d by %d matrix of positive numbers", dims[1L], dims[2L]), sd)
  rep_len(as.double(sd), dims[1L] * dims[2L])
}
