# Times the sandwich middle term side by side in one run: the library in
# memory (.C "inner_sandwich"), the library through its residual files, and
# the same product in R with the BLAS that R is linked to; prints the ratios.
#   R_LIBS=build/Rlib Rscript bench/sandwich.R
library(tdqS4)

time_it <- function(f, reps) {
  f()
  system.time(for (i in seq_len(reps)) f())[["elapsed"]] / reps
}

set.seed(1)
dir <- tempfile("tdqS4-bench-")
dir.create(dir)
on.exit(unlink(dir, recursive = TRUE))

cat(sprintf("%-16s %12s %12s %12s %10s %10s\n", "n / np", "memory (s)", "file (s)",
            "R BLAS (s)", "R/memory", "R/file"))
for (case in list(c(1024, 18, 10), c(2048, 30, 4), c(4096, 18, 2))) {
  n <- as.integer(case[1]); np <- as.integer(case[2]); reps <- case[3]
  G <- matrix(rnorm(n * np), n, np)
  w <- runif(n, 0.5, 2)
  r <- matrix(rnorm(n * 4), n, 4)
  K <- tcrossprod(r)
  lib_memory <- function() .C("inner_sandwich", n, np, G, w, K, meat = double(np * np),
                              PACKAGE = "tdqS4")$meat
  lib_file <- function() {
    tdq_residuals_accumulate(r, scale = 1, dir = dir)
    tdq_meat_file(G, w, dir)
  }
  in_r <- function() crossprod(G, (K / outer(w, w)) %*% G)
  stopifnot(isTRUE(all.equal(matrix(lib_memory(), np, np), in_r(), check.attributes = FALSE)))
  a <- time_it(lib_memory, reps); b <- time_it(lib_file, reps); c <- time_it(in_r, reps)
  cat(sprintf("%-16s %12.4f %12.4f %12.4f %10.1f %10.1f\n", sprintf("%d / %d", n, np), a, b, c,
              c / a, c / b))
}
cat("(the file column includes writing the residual files from four trials)\n")
