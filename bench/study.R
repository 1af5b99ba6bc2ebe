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

# Starting the workers (R processes that load tdqS4) is timed apart from
# the study: plan() and a first tiny study on every worker.
tiny <- lapply(seq_len(8L), function(i) data[[1L]][1:32, 1:32, 1:2])
run <- function(w) {
  startup <- system.time({
    if (w == 1L) future::plan(future::sequential) else future::plan(future::multisession, workers = w)
    tdq_fit_many(tiny[seq_len(w)], k = 1)
  })[["elapsed"]]
  on.exit(future::plan(future::sequential))
  secs <- system.time(res <- tdq_fit_many(data, k = 3, weights = weights))[["elapsed"]]
  list(secs = secs, startup = startup, table = res$table, failed = sum(res$status$failed))
}

base <- run(1L)
cat(sprintf("%-26s %10s %10s %10s %18s\n", "plan", "start-up", "study", "speed-up", "with start-up"))
md <- c("| plan | start-up | study | speed-up | with start-up |", "| --- | --- | --- | --- | --- |")
line <- function(name, r) {
  v <- c(sprintf("%.1f s", c(r$startup, r$secs)), sprintf("%.1f x", c(base$secs / r$secs,
         (base$startup + base$secs) / (r$startup + r$secs))))
  same <- if (identical(r$table, base$table)) "" else "  (table differs!)"
  cat(sprintf("%-26s %10s %10s %10s %18s%s\n", name, v[1], v[2], v[3], v[4], same))
  md <<- c(md, sprintf("| %s | %s |", name, paste(v, collapse = " | ")))
}
line("sequential", base)
all_same <- TRUE
for (w in workers) {
  r <- run(w)
  all_same <- all_same && identical(r$table, base$table)
  line(sprintf("multisession, %d workers", w), r)
}
out <- file.path("bench", "results", "study-table.md")
dir.create(dirname(out), showWarnings = FALSE, recursive = TRUE)
writeLines(md, out)
cat(sprintf("wrote %s\n", out))
if (base$failed) cat(sprintf("%d datasets failed\n", base$failed))
if (all_same) cat("every plan gave the same table, bit for bit\n")
