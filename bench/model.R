# Times the library's model entry points side by side with the same model
# written in vectorised R, in one run, and prints the ratios.
#   R_LIBS=build/Rlib Rscript bench/model.R
library(tdqS4)

r_model <- function(theta, dimx, dimy) {
  x <- rep(seq_len(dimx), dimy)
  y <- rep(seq_len(dimy), each = dimx)
  m <- numeric(dimx * dimy)
  for (o in seq(0, length(theta) - 1, by = 6)) {
    p <- theta[o + 1:6]
    c <- p[5] * p[3] * p[4]
    det <- p[3]^2 * p[4]^2 - c^2
    dx <- x - p[1]; dy <- y - p[2]
    q <- (p[4]^2 * dx^2 - 2 * c * dx * dy + p[3]^2 * dy^2) / det
    m <- m + p[6] / (6.283186 * sqrt(det)) * exp(-q / 2)
  }
  m
}

regions <- function(k) {
  r <- seq_len(k) - 1
  as.vector(rbind(40 + 37 * r, 60 + 23 * r, 4 + r, 6 - 0.3 * r, 0.1 * (r %% 5) - 0.2, 100))
}

time_it <- function(f, reps) {
  f()
  t <- system.time(for (i in seq_len(reps)) f())[["elapsed"]]
  t / reps
}

cat(sprintf("%-28s %12s %12s %8s\n", "case", "library (s)", "R (s)", "ratio"))
for (case in list(c(64, 3, 200), c(256, 5, 20), c(512, 10, 5))) {
  dim <- as.integer(case[1]); theta <- regions(case[2]); reps <- case[3]
  np <- length(theta)
  data <- r_model(theta, dim, dim) + 0.01
  w <- rep(2, dim * dim)
  lib_gauss <- function() .C("gauss", theta, np, dim, dim, model = double(dim * dim),
                             PACKAGE = "tdqS4")$model
  lib_ssq <- function() .C("ssqgauss", theta, data, w, np, dim, dim, ssq = double(1),
                           PACKAGE = "tdqS4")$ssq
  stopifnot(isTRUE(all.equal(lib_gauss(), r_model(theta, dim, dim))))
  a <- time_it(lib_gauss, reps); b <- time_it(function() r_model(theta, dim, dim), reps)
  cat(sprintf("%-28s %12.5f %12.5f %8.1f\n", sprintf("gauss %dx%d, %d regions", dim, dim, np / 6), a, b, b / a))
  a <- time_it(lib_ssq, reps); b <- time_it(function() sum((data - r_model(theta, dim, dim))^2 / w), reps)
  cat(sprintf("%-28s %12.5f %12.5f %8.1f\n", sprintf("ssqgauss %dx%d, %d regions", dim, dim, np / 6), a, b, b / a))
}
