# Results whose every bit is fixed by IEEE binary64 arithmetic: stored in
# golden-values.txt, or recomputed by an R transcription of the library's own
# order of operations with the same exp, sqrt and pow.  A build that fuses a
# multiply-add, reorders a sum or changes one rounding anywhere fails here,
# on every platform that runs R CMD check.

golden <- golden_read(test_path("golden-values.txt"))

# Bitwise equality of two double vectors (signed zeros count); on failure,
# the first element that differs in both values' hexadecimal form.
expect_bits <- function(got, want, label) {
  got <- as.double(got)
  ok <- identical(got, want, num.eq = FALSE)
  msg <- if (ok) "" else if (length(got) != length(want)) {
    sprintf("%s: %d values, expected %d", label, length(got), length(want))
  } else {
    i <- which(got != want | is.na(got) != is.na(want) | 1 / got != 1 / want)[1]
    sprintf("%s: %d of %d values differ; first at [%d]: %s, expected %s", label,
            sum(got != want | 1 / got != 1 / want, na.rm = TRUE), length(got), i,
            sprintf("%a", got[i]), sprintf("%a", want[i]))
  }
  expect(ok, msg)
}

expect_golden <- function(results) {
  for (name in names(results)) {
    want <- golden[[name]]
    expect(!is.null(want), sprintf("%s is not in golden-values.txt", name))
    got <- results[[name]]
    if (is.character(got)) {
      expect(identical(got, want), sprintf("%s: bytes hash to %s, expected %s", name, got, want))
    } else {
      expect_bits(got, as.numeric(want), name)
      # The bytes too, which no FPU mode can flush.
      md5 <- golden[[paste0(name, ".md5")]]
      expect(identical(golden_md5(got), md5),
             sprintf("%s: bytes hash to %s, expected %s (subnormals flushed to zero?)", name, golden_md5(got), md5))
    }
  }
}

test_that("the outer products hold their stored bits, through overflow, subnormals and -0", {
  expect_golden(golden_products())
})

test_that("every region's normalised amplitude holds its stored bits", {
  expect_golden(golden_constants())
})

test_that("the sandwich in memory and from the file hold their stored bits across blocks", {
  dir <- local_dir()
  res <- golden_sandwich(dir)
  expect_golden(res)
  # The two paths meet the same matrix through different tilings: given the
  # file's matrix, memory must give the file's middle term bit for bit.
  s <- golden_sandwich_inputs()
  tdq_residuals_accumulate(s$trials, scale = s$scales, dir = dir, progress = FALSE)
  K <- matrix(golden_read_bytes(file.path(dir, "trialresiduals.tdq"), s$n), s$n, s$n)
  expect_identical(golden_md5(tdq_meat(s$grad, s$weights, K)), res$file.meat.md5)
})

test_that("far from every region the model is +0, whatever the sign of the amplitudes", {
  regions <- data.frame(x0 = 1, y0 = 1, sx = 0.125, sy = 0.125, rho = c(0, 0.5), amp = c(-3, -1))
  m <- tdq_model(regions, 20, 2)
  expect_bits(m[6:20, ], rep(0, 30), "model beyond underflow")
})

test_that("gauss, ssqgauss and fderiv follow their order of operations to the last bit", {
  regions <- golden_model_regions()
  theta <- tdq_theta(regions)
  dimx <- golden_model_grid[["dimx"]]
  dimy <- golden_model_grid[["dimy"]]
  n <- dimx * dimy
  model <- tdq_model(regions, dimx, dimy)
  expect_bits(model, golden_gauss_r(theta, dimx, dimy), "gauss")

  inputs <- golden_with_seed(7, list(data = golden_dyadic(n, -5, 45), w = golden_dyadic(n, 0.5, 3)))
  data <- matrix(inputs$data, dimx, dimy)
  w <- matrix(inputs$w, dimx, dimy)
  expect_bits(tdq_ssq(regions, data, w), golden_ssq_r(as.vector(model), inputs$data, inputs$w), "ssqgauss")

  # Spreads that are powers of two and no correlation make pow's base a
  # power of four, whose -0.5th power is exact in every C library.
  exact <- data.frame(x0 = c(7, 15.5), y0 = c(11, 4.25), sx = c(2, 0.5), sy = c(4, 1), rho = 0,
                      amp = c(3, -1.25))
  expect_bits(tdq_gradient(exact, dimx, dimy), golden_fderiv_r(tdq_theta(exact), dimx, dimy),
              "fderiv, exact pow")
  # R's `^` on Windows does not go through the C library's pow.
  skip_on_os("windows")
  expect_bits(tdq_gradient(regions, dimx, dimy), golden_fderiv_r(theta, dimx, dimy), "fderiv")
})
