# The threshold of the outlier check across trials, c(T), by simulation.
#
# A value x of Gaussian noise (sd 1) at a point is flagged when
# |x - med| > c s, med the median of the point's T trials and s 1.4826 times
# the mean of the MADs of its 3 by 3 neighbourhood.  The tail that matters
# (about 6 sd) is far beyond what plain simulation can count, so the
# probability is computed conditionally: a value that far out is the
# largest of its point's trials, and its effect on the point's median and
# MAD is that of a value at +Inf, whatever its exact size.  So for each
# simulated neighbourhood (the other T - 1 trials of the point, plus one at
# +Inf, and the eight neighbours' T trials) the chance that x exceeds
# med + c s is 1 - pnorm(med + c s), exactly; by symmetry the lower tail
# gives as much.  The mean of these over many neighbourhoods is the
# per-value flag rate, and c(T) solves rate(c) = 2e-8, one value in 5e7
# (2.5 million points by 20 trials).
#
#   Rscript bench/outlier-threshold.R [replicates]   (default 400000)
#
# prints the table that R/outliers.R holds, and the rate of the package's
# threshold at each T (2e-8 where the table is met).
suppressPackageStartupMessages(library(tdqS4))
args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args)) as.integer(args[1L]) else 400000L
target <- 2e-8
row_sorted <- tdqS4:::row_sorted
sorted_medians <- tdqS4:::sorted_medians
row_mads <- function(X) {
  S <- row_sorted(X)
  m <- sorted_medians(S)
  list(med = m, mad = sorted_medians(row_sorted(t(abs(S - rep(m, each = ncol(X)))))))
}
# The rate is driven by the neighbourhoods whose level comes out low,
# which are rare: few trials make them less rare, and more replicates are
# drawn there (replicates * 40 / T, at least `replicates`), in chunks.
neighbourhoods <- function(nt, m) {
  centre <- cbind(matrix(stats::rnorm(m * (nt - 1L)), m), Inf)
  own <- row_mads(centre)
  mads <- matrix(NA_real_, m, 9L)
  mads[, 1L] <- own$mad
  for (j in 2:9) mads[, j] <- row_mads(matrix(stats::rnorm(m * nt), m))$mad
  list(med = own$med, s = 1.4826 * rowMeans(mads))
}
set.seed(20270102)
Ts <- c(5:20, 25, 30, 40, 60, 100)
out <- data.frame(T = Ts, c = NA_real_, rate_at_table = NA_real_)
chunk <- 200000L
for (i in seq_along(Ts)) {
  nt <- Ts[i]
  total <- max(reps, reps * 40 / nt)
  parts <- lapply(seq_len(ceiling(total / chunk)), function(b) neighbourhoods(nt, chunk))
  med <- unlist(lapply(parts, `[[`, "med"))
  s <- unlist(lapply(parts, `[[`, "s"))
  rate <- function(cc) 2 * mean(stats::pnorm(med + cc * s, lower.tail = FALSE))
  out$c[i] <- stats::uniroot(function(cc) log(rate(cc)) - log(target), c(4, 20), tol = 1e-4)$root
  out$rate_at_table[i] <- rate(tdqS4:::outlier_threshold(nt))
  cat(sprintf("T = %3d (%.0f neighbourhoods): c = %.3f; the package's c(T) = %.2f flags %.2e of values\n",
              nt, length(s), out$c[i], tdqS4:::outlier_threshold(nt), out$rate_at_table[i]))
}
cat("\nc = c(", paste(sprintf("%.2f", ceiling(out$c * 100) / 100), collapse = ", "), ")\n", sep = "")
