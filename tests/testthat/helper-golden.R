# Inputs and R transcriptions for the golden tests (test-golden.R); the
# stored values are in golden-values.txt, written by tools/make-golden.R
# from the same cases.
#
# Every input is made the same way on every platform: small dyadic literals,
# or uniform draws from a fixed seed turned into dyadic fractions by R's own
# one-operation-at-a-time arithmetic (runif(n) itself is exact; runif(n, a, b)
# is not, since R's C code may fuse its a + (b - a) * u).  The caller's random
# stream is left as it was.

# The library's constants, written as the doubles they are so that no
# parser's decimal rounding enters: 6.283186, 0.159154943 and 3.141593.
golden_two_pi <- 0x1.921fb82c2bd7fp+2
golden_k <- 0x1.45f306d974364p-3
golden_pi <- 0x1.921fb82c2bd7fp+1

# Fractions k / 2^bits spread over (lo, hi), lo and hi dyadic.
golden_dyadic <- function(count, lo, hi, bits = 20) {
  k <- floor(runif(count) * 2^bits)
  lo + (hi - lo) * (k / 2^bits)
}

golden_with_seed <- function(seed, code) {
  withr::with_seed(seed, code, .rng_kind = "Mersenne-Twister",
                   .rng_normal_kind = "Inversion", .rng_sample_kind = "Rejection")
}

# The sandwich at a size that crosses every block and tile boundary: n of
# 1283 (a prime) rows, np of 61 parameters, a cross-product matrix that is
# not symmetric, and weights far from 1.
golden_sandwich_inputs <- function() {
  golden_with_seed(20261222, {
    n <- 1283L
    np <- 61L
    list(n = n, np = np,
         grad = matrix(golden_dyadic(n * np, -2, 2), n, np),
         weights = golden_dyadic(n, 0.25, 4),
         rcross = matrix(golden_dyadic(n * n, -1, 1), n, n),
         trials = matrix(golden_dyadic(n * 3, -8, 8), n, 3),
         scales = c(0.75, 3, 1.5))
  })
}

# Eleven regions 80 points apart on a line: at each centre the exponent is
# exactly 0, and every other region's exponent is far below exp's underflow,
# so the model value there is the region's scale (its amplitude over the
# normalising constant), the per-region constant that shows on its own.
golden_constant_regions <- function() {
  data.frame(x0 = seq(20, by = 80, length.out = 11), y0 = 1,
             sx = c(1, 1.25, 0.75, 1.5, 0.625, 1.125, 0.875, 1.375, 0.5, 1.0625, 0.9375),
             sy = c(1, 0.75, 1.5, 0.5, 1.25, 0.875, 1.375, 0.625, 1.0625, 0.5, 1.4375),
             rho = c(0, 0.375, -0.5, 0.25, -0.125, 0.625, -0.75, 0.0625, 0.875, -0.3125, 0.4375),
             # Amplitudes for which amp / (s * c) and (1 / (s * c)) * amp round
             # differently, so that the order of the normalisation shows.
             amp = c(0x1.0fe180cp+2, 0x1.254d0938p+3, -0x1.bd481e58p+3, 0x1.eda668ep+2,
                     0x1.32fa4ab8p+3, 0x1.e9151e4p+2, -0x1.9769d4p+0, 0x1.43dcbafp+2,
                     0x1.52f2545p+3, 0x1.d615536p+2, 0x1.545f44fp+2))
}
golden_constant_grid <- c(dimx = 880L, dimy = 1L)

# Three overlapping regions, one with its centre on a grid point, on a grid
# large enough for far corners to underflow.
golden_model_regions <- function() {
  data.frame(x0 = c(12.375, 20, 31.5), y0 = c(9.625, 18, 27.25),
             sx = c(2.5, 1.75, 3.125), sy = c(1.5, 2.25, 2.75),
             rho = c(0.375, -0.625, 0.1875), amp = c(40, -12.5, 25.75))
}
golden_model_grid <- c(dimx = 40L, dimy = 37L)

golden_outer_x <- c(1.5, -0, -2.75, 2^-537, 2^520, 1 / 3, -5 / 7, 3)

# The model as the library computes it, one rounded operation at a time and
# element by element: no sum(), no %*%.
golden_model_terms <- function(theta) {
  lapply(seq_len(length(theta) %/% 6), function(r) {
    p <- theta[(r - 1) * 6 + 1:6]
    c <- (p[5] * p[3]) * p[4]
    sxx <- p[3] * p[3]
    syy <- p[4] * p[4]
    det <- sxx * syy - c * c
    D <- if (det < 0) 0 else det
    s <- sqrt(D)
    c(p[1], p[2], syy / D, c / D, sxx / D, (1 / (s * golden_two_pi)) * p[6])
  })
}

golden_exp_or_zero <- function(a) ifelse(a < -746, 0, exp(a))

golden_grid_points <- function(dimx, dimy) {
  list(X = rep(as.double(seq_len(dimx)), dimy), Y = rep(as.double(seq_len(dimy)), each = dimx))
}

golden_gauss_r <- function(theta, dimx, dimy) {
  pts <- golden_grid_points(dimx, dimy)
  m <- double(dimx * dimy)
  for (t in golden_model_terms(theta)) {
    dx <- pts$X - t[1]
    dy <- pts$Y - t[2]
    Q <- (t[3] * dx - t[4] * dy) * dx + (t[5] * dy - t[4] * dx) * dy
    m <- m + t[6] * golden_exp_or_zero(Q * -0.5)
  }
  m
}

golden_ssq_r <- function(model, data, weights) {
  S <- 0
  for (i in seq_along(model)) {
    r <- data[i] - model[i]
    S <- S + (r * r) * (1 / weights[i])
  }
  S
}

# The gradient in the library's arrangement of its formulas.
golden_fderiv_r <- function(theta, dimx, dimy) {
  pts <- golden_grid_points(dimx, dimy)
  cols <- vector("list", length(theta))
  for (r in seq_len(length(theta) %/% 6)) {
    p <- theta[(r - 1) * 6 + 1:6]
    x0 <- p[1]; y0 <- p[2]; sx <- p[3]; sy <- p[4]; rho <- p[5]; amp <- p[6]
    omr <- 1 - rho * rho
    B <- (sx * sx * (sy * sy) * omr)^-0.5
    inv_omr <- 1 / omr
    u <- (pts$X - x0) * (1 / sx)
    v <- (pts$Y - y0) * (1 / sy)
    uv <- u * v
    ruv <- rho * uv
    uu <- u * u
    vv <- v * v
    Q <- (uu - (2 * rho) * uv + vv) * inv_omr
    E <- golden_exp_or_zero(Q * -0.5)
    A <- E * (amp * B)
    base <- (r - 1) * 6
    cols[[base + 1]] <- A * (u - rho * v) * (0.5 / (sx * omr) / golden_pi)
    cols[[base + 2]] <- A * (v - rho * u) * (golden_k / (sy * omr))
    cols[[base + 3]] <- A * ((uu - ruv) * inv_omr - 1) * (golden_k / sx)
    cols[[base + 4]] <- A * ((vv - ruv) * inv_omr - 1) * (golden_k / sy)
    cols[[base + 5]] <- A * (rho + uv - rho * Q) * (golden_k / omr)
    cols[[base + 6]] <- E * (golden_k * B)
  }
  unlist(cols)
}

# What a large result is stored as: the MD5 of its little-endian bytes, so
# that every bit of every element (signed zeros too) counts.
golden_md5 <- function(x) {
  f <- tempfile("tdqS4-golden-")
  on.exit(unlink(f))
  con <- file(f, "wb")
  writeBin(as.double(x), con, size = 8L, endian = "little")
  close(con)
  unname(tools::md5sum(f))
}

golden_read_bytes <- function(path, n) {
  con <- file(path, "rb")
  on.exit(close(con))
  readBin(con, "double", n = n * n + 1, size = 8L, endian = "little")
}

# The stored results, by name: hexadecimal doubles (sprintf("%a")) for the
# small ones, MD5 and a sample of elements for the large ones.
golden_products <- function() {
  x <- golden_outer_x
  n <- length(x)
  tri <- .C("outerprodtriangular", n, x, diag = double(n), upper = double(n * (n - 1) / 2),
            PACKAGE = "tdqS4")
  list(outerprod = .C("outerprod", n, x, outer = double(n * n), PACKAGE = "tdqS4")$outer,
       outerprodtriangular.diag = tri$diag,
       outerprodtriangular.upper = tri$upper,
       outerproddiagonal = .C("outerproddiagonal", n, x, diag = double(n), PACKAGE = "tdqS4")$diag)
}

golden_constants <- function() {
  regions <- golden_constant_regions()
  g <- golden_constant_grid
  list(model.constants = tdq_model(regions, g[["dimx"]], g[["dimy"]])[regions$x0])
}

# `dir` is a scratch directory for the residual files.
golden_sandwich <- function(dir) {
  s <- golden_sandwich_inputs()
  mem <- .C("inner_sandwich", s$n, s$np, s$grad, s$weights, rcross = as.double(s$rcross),
            meat = double(s$np * s$np), PACKAGE = "tdqS4")
  meat <- matrix(mem$meat, s$np, s$np)
  trial <- file.path(dir, "trialresiduals.tdq")
  tdq_residuals_accumulate(s$trials, scale = s$scales, dir = dir, progress = FALSE)
  accumulated <- golden_read_bytes(trial, s$n)
  file_meat <- tdq_meat_file(s$grad, s$weights, dir = dir)
  list(sandwich.meat.md5 = golden_md5(mem$meat),
       sandwich.meat.diagonal = diag(meat),
       sandwich.meat.column1 = meat[, 1],
       sandwich.rescaled.md5 = golden_md5(mem$rcross),
       sandwich.rescaled.sample = mem$rcross[seq(1, s$n * s$n, by = 40009)],
       file.accumulated.md5 = golden_md5(accumulated),
       file.meat.md5 = golden_md5(file_meat),
       file.meat.diagonal = diag(file_meat),
       file.rescaled.md5 = golden_md5(golden_read_bytes(trial, s$n)))
}

golden_results <- function(dir) c(golden_products(), golden_constants(), golden_sandwich(dir))

golden_format <- function(x) if (is.character(x)) x else sprintf("%a", x)

golden_read <- function(path) {
  lines <- grep("^[^#]", readLines(path), value = TRUE)
  fields <- strsplit(lines, " ", fixed = TRUE)
  stats::setNames(lapply(fields, `[`, -1L), vapply(fields, `[`, "", 1L))
}
