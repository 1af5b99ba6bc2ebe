# Synthetic data and the smoothing behind it and behind tdq_start().

# The full m by m kernels that the banded smoothing stands for: rows summing
# to 1 (the image smoothing) and rows of unit length (the noise).
dense_kernel <- function(m, h, unit) {
  if (h <= 0) return(diag(m))
  K <- exp(-outer(seq_len(m), seq_len(m), "-")^2 / (2 * h^2))
  if (unit == "sum") K / rowSums(K) else K / sqrt(rowSums(K^2))
}
dense_smooth <- function(z, h, unit) {
  dense_kernel(nrow(z), h, unit) %*% z %*% t(dense_kernel(ncol(z), h, unit))
}
rel_diff <- function(a, b) max(abs(a - b)) / max(abs(b))

test_that("the banded smoothing gives the values of the full kernels", {
  # Grids narrower than the kernel's reach (the band is the whole line),
  # wider ones (the band is cut), single lines, spreads from tiny to wide.
  cases <- list(c(1, 1, 1.5), c(1, 9, 1.5), c(12, 1, 2), c(7, 5, 0.3), c(16, 11, 1),
                c(40, 33, 1.5), c(50, 20, 3.7), c(9, 30, 40), c(6, 6, 1e-3))
  set.seed(11)
  for (case in cases) {
    m1 <- case[1]; m2 <- case[2]; h <- case[3]
    pos <- matrix(runif(m1 * m2, 0.5, 1e3), m1, m2)
    noise <- matrix(rnorm(m1 * m2), m1, m2)
    info <- sprintf("%g by %g, spread %g", m1, m2, h)
    # A positive image: every value to 1e-12 of its own size.
    expect_lte(max(abs(tdqS4:::smooth_image(pos, h) / dense_smooth(pos, h, "sum") - 1)), 1e-12,
               label = info)
    expect_lte(rel_diff(tdqS4:::smooth_image(noise, h), dense_smooth(noise, h, "sum")), 1e-12,
               label = info)
    expect_lte(rel_diff(tdqS4:::smooth_noise(noise, h), dense_smooth(noise, h, "length")), 1e-12,
               label = info)
  }
  z <- matrix(rnorm(20), 4, 5)
  expect_identical(tdqS4:::smooth_image(z, 0), z)
  expect_identical(tdqS4:::smooth_noise(z, 0), z)
  # A constant image stays constant, edges included.
  expect_equal(tdqS4:::smooth_image(matrix(3, 30, 25), 2), matrix(3, 30, 25), tolerance = 1e-14)
})

test_that("a seed gives the data of the full-kernel construction", {
  regions <- data.frame(x0 = 6, y0 = 4, sx = 2, sy = 1.5, rho = 0.2, amp = 30)
  sd <- matrix(seq(0.5, 2, length.out = 63), 9, 7)
  for (corr in c(0, 1.3)) {
    s <- tdq_synthetic(9, 7, regions, trials = 3, sd = sd, corr = corr, seed = 5)
    set.seed(5)
    for (t in 1:3) {
      z <- matrix(rnorm(63), 9, 7)
      noise <- s$trials[, , t] - s$truth
      expect_lte(rel_diff(noise, sd * dense_smooth(z, corr, "length")), 1e-12)
    }
    expect_identical(s$weights, sd^2)
  }
  # The noise keeps variance sd^2 at every point, edges included.
  big <- tdq_synthetic(6, 5, regions, trials = 4000, sd = 2, corr = 1.5, seed = 2)
  v <- apply(big$trials - as.vector(big$truth), 1:2, var)
  expect_lt(max(abs(v / 4 - 1)), 0.12)
})

test_that("a seed leaves the caller's random stream as it was", {
  withr::local_preserve_seed()
  regions <- data.frame(x0 = 3, y0 = 3, sx = 1, sy = 1, rho = 0, amp = 5)
  a <- tdq_synthetic(5, 5, regions, trials = 2, seed = 7)

  set.seed(123)
  before <- .Random.seed
  b <- tdq_synthetic(5, 5, regions, trials = 2, seed = 7)
  expect_identical(.Random.seed, before)
  expect_identical(b, a)

  # Another generator and a session that has drawn nothing yet.
  withr::with_preserve_seed({
    RNGkind("L'Ecuyer-CMRG")
    set.seed(1)
    before <- .Random.seed
    expect_identical(tdq_synthetic(5, 5, regions, trials = 2, seed = 7), a)
    expect_identical(.Random.seed, before)
  })
  rm(".Random.seed", envir = globalenv())
  tdq_synthetic(5, 5, regions, trials = 2, seed = 7)
  expect_false(exists(".Random.seed", envir = globalenv(), inherits = FALSE))

  # seed = NULL draws from the stream as it stands, and moves it on.
  set.seed(7)
  expect_identical(tdq_synthetic(5, 5, regions, trials = 2, seed = NULL), a)
  after <- .Random.seed
  set.seed(7)
  expect_false(identical(after, .Random.seed))
})
