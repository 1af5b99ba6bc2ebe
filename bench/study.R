# A whole study: 16 datasets (256 by 256, three regions, 20 trials) fitted
# by tdq_fit_many() sequentially and on local multisession workers, side by
# side in one run; prints the seconds and the speed-up, and checks that
# every plan gives the same table.
#   R_LIBS=build/Rlib Rscript bench/study.R
suppressPackageStartupMessages(library(tdqS4))

m <- 256L
ndata <- 16L
regions <- tdq_demo_regions()
regions[c("x0", "y0", "sx", "sy")] <- regions[c("x0", "y0", "sx", "sy")] * (m / 64)
regions$amp <- regions$amp * (m / 64)^2
data <- lapply(seq_len(ndata), function(i)
  tdq_synthetic(m, m, regions, trials = 20, sd = 1, corr = 1, seed = i)$trials)
names(data) <- sprintf("subject%02d", seq_len(ndata))
weights <- matrix(1, m, m)

cores <- parallelly::availableCores()
workers <- c(2L, 4L, 8L)
workers <- workers[workers <= cores]
cat(sprintf("%d datasets of %d by %d points, 3 regions, 20 trials; %d cores available to R\n",
            ndata, m, m, cores))

run <- function(w) {
  if (w == 1L) future::plan(future::sequential) else future::plan(future::multisession, workers = w)
  on.exit(future::plan(future::sequential))
  # The workers' start-up is part of the cost a user pays: it is timed.
  secs <- system.time(res <- tdq_fit_many(data, k = 3, weights = weights))[["elapsed"]]
  list(secs = secs, table = res$table, failed = sum(res$status$failed))
}

base <- run(1L)
cat(sprintf("%-26s %9s %9s\n", "plan", "seconds", "speed-up"))
cat(sprintf("%-26s %9.1f %9s\n", "sequential", base$secs, "1.0 x"))
all_same <- TRUE
for (w in workers) {
  r <- run(w)
  same <- identical(r$table, base$table)
  all_same <- all_same && same
  cat(sprintf("%-26s %9.1f %9s%s\n", sprintf("multisession, %d workers", w), r$secs,
              sprintf("%.1f x", base$secs / r$secs), if (same) "" else "  (table differs!)"))
}
if (base$failed) cat(sprintf("%d datasets failed\n", base$failed))
if (all_same) cat("every plan gave the same table, bit for bit\n")
