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
#   Rscript bench/outlier-threshold.R [replicates [white|smoothed|both]]   (400000, both)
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
# The package's own synthetic noise (white noise smoothed with spread 1,
# as tdq_synthetic() and tdq_crowded() make it by default) is correlated
# between neighbours, so that the nine MADs share their noise and their
# mean varies more: its neighbourhoods are drawn from fields of that noise
# (side by side points, each point's neighbourhood within the field; the
# value at +Inf is the centre's last trial).
smoothed_neighbourhoods <- function(nt, side = 400L) {
  field <- vapply(seq_len(nt), function(t)
    as.vector(tdqS4:::smooth_noise(matrix(stats::rnorm(side * side), side), 1)), numeric(side * side))
  mad_all <- row_mads(field)$mad
  inner <- as.vector(outer(2:(side - 1L), (1:(side - 2L)) * side, "+"))
  own <- row_mads(cbind(field[inner, -nt, drop = FALSE], Inf))
  mads <- matrix(NA_real_, length(inner), 9L)
  col <- 0L
  for (oy in -1:1) for (ox in -1:1) {
    col <- col + 1L
    mads[, col] <- if (ox == 0L && oy == 0L) own$mad else mad_all[inner + ox + oy * side]
  }
  list(med = own$med, s = 1.4826 * rowMeans(mads))
}

kind <- if (length(args) > 1L) args[2L] else "both"
set.seed(20270102)
Ts <- c(5:20, 25, 30, 40, 60, 100)
chunk <- 200000L
solve_c <- function(med, s) {
  rate <- function(cc) 2 * mean(stats::pnorm(med + cc * s, lower.tail = FALSE))
  list(c = stats::uniroot(function(cc) log(rate(cc)) - log(target), c(4, 30), tol = 1e-4)$root, rate = rate)
}
for (k in if (kind == "both") c("white", "smoothed") else kind) {
  out <- data.frame(T = Ts, c = NA_real_)
  for (i in seq_along(Ts)) {
    nt <- Ts[i]
    total <- max(reps, reps * 40 / nt)
    parts <- if (k == "white") lapply(seq_len(ceiling(total / chunk)), function(b) neighbourhoods(nt, chunk)) else
      lapply(seq_len(ceiling(total / 158404)), function(b) smoothed_neighbourhoods(nt))
    med <- unlist(lapply(parts, `[[`, "med"))
    s <- unlist(lapply(parts, `[[`, "s"))
    sol <- solve_c(med, s)
    out$c[i] <- sol$c
    cat(sprintf("%s noise, T = %3d (%.0f neighbourhoods): c = %.3f; the package's c(T) = %.2f flags %.2e of values\n",
                k, nt, length(s), sol$c, tdqS4:::outlier_threshold(nt), sol$rate(tdqS4:::outlier_threshold(nt))))
  }
  cat(sprintf("\n%s: c = c(%s)\n\n", k, paste(sprintf("%.2f", ceiling(out$c * 100) / 100), collapse = ", ")))
}
