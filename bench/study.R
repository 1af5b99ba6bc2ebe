# Whole studies: tdq_fit_many() sequentially and on 2, 4 and 8 local
# multisession workers (default socket options), side by side in one run,
# with the datasets in memory and in files.  Prints the seconds and the
# speed-up, the upper limit of the speed-up on this machine, and checks that
# every plan gives the same table.
#   R_LIBS=build/Rlib Rscript bench/study.R [rounds]
#
# Speed-up is the study's time against the sequential study of the same
# datasets in memory, the workers started (and their package loaded)
# beforehand.  Each figure is the median of `rounds` interleaved rounds
# (every plan once per round, the order reversed every other round), since
# the machine is shared.  The upper limit is the sequential time over the
# busiest worker's fitting time alone (the sum of its fits' seconds in the
# same run): what the study would take if nothing but the fits cost time.
# It is below the number of workers where fits run slower side by side
# (they share the memory bandwidth).  Last, a user's first study: the
# first call after plan(multisession), on files saved with saveRDS()'s
# defaults, beside the same plan's second call.
suppressPackageStartupMessages(library(tdqS4))
args <- commandArgs(trailingOnly = TRUE)
rounds <- if (length(args)) as.integer(args[1L]) else 3L

cores <- parallelly::availableCores()
load_now <- function() {
  l <- tryCatch(readLines("/proc/loadavg", n = 1L), error = function(e) NA_character_)
  if (is.na(l)) "unknown" else paste(strsplit(l, " ")[[1L]][1:3], collapse = " ")
}
workers <- c(2L, 4L, 8L)
if (any(workers > cores))
  cat(sprintf("left out: %s workers (more than the %d cores available to R)\n",
              paste(workers[workers > cores], collapse = ", "), cores))
workers <- workers[workers <= cores]
load_start <- load_now()
cat(sprintf("%d cores available to R; load average at the start %s\n", cores, load_start))

# Datasets of m by m points with the demonstration's regions scaled to the
# grid, k of them.
make_study <- function(ndata, m, k, trials) {
  regions <- tdq_demo_regions()[seq_len(k), ]
  regions[c("x0", "y0", "sx", "sy")] <- regions[c("x0", "y0", "sx", "sy")] * (m / 64)
  regions$amp <- regions$amp * (m / 64)^2
  data <- lapply(seq_len(ndata), function(i)
    tdq_synthetic(m, m, regions, trials = trials, sd = 1, corr = 1, seed = i)$trials)
  names(data) <- sprintf("subject%02d", seq_len(ndata))
  data
}
files_dir <- tempfile("tdqS4-study-")
dir.create(files_dir)
on.exit(unlink(files_dir, recursive = TRUE))
as_files <- function(data, tag) {
  vapply(names(data), function(nm) {
    path <- file.path(files_dir, sprintf("%s-%s.rds", tag, nm))
    saveRDS(data[[nm]], path, compress = FALSE)
    path
  }, character(1))
}

studies <- list(
  list(name = "16 datasets of 256², 3 regions, T = 20", data = make_study(16L, 256L, 3L, 20L), k = 3L),
  list(name = "48 datasets of 96², 2 regions, T = 8", data = make_study(48L, 96L, 2L, 8L), k = 2L))
for (i in seq_along(studies)) studies[[i]]$files <- as_files(studies[[i]]$data, i)

# One plan: the workers started and given a tiny study first, so that
# their start and the loading of tdqS4 are not timed.
with_plan <- function(w, code) {
  if (w == 1L) future::plan(future::sequential) else future::plan(future::multisession, workers = w)
  on.exit(future::plan(future::sequential))
  tiny <- lapply(seq_len(w), function(i) studies[[1L]]$data[[1L]][1:16, 1:16, 1:2])
  tdq_fit_many(tiny, k = 1)
  code
}
time_study <- function(s, input) {
  secs <- system.time(res <- tdq_fit_many(s[[input]], k = s$k))[["elapsed"]]
  busiest <- max(tapply(res$status$seconds, res$status$worker, sum))
  list(secs = secs, busiest = busiest, table = res$table, failed = sum(res$status$failed))
}

plans <- c(1L, workers)
runs <- list()
for (r in seq_len(rounds)) {
  order <- if (r %% 2L) plans else rev(plans)
  for (w in order) with_plan(w, {
    for (si in seq_along(studies)) for (input in c("data", "files")) {
      t <- time_study(studies[[si]], input)
      runs[[length(runs) + 1L]] <- list(study = si, w = w, input = input, round = r, t = t)
    }
  })
}

# A user's first study: plan(multisession, workers = w), then one
# tdq_fit_many() call on files saved with saveRDS()'s defaults (compressed),
# in workers that have neither loaded the package nor fitted anything yet;
# plan() itself, which starts the workers, is not timed.  Beside it the
# same plan's second call, and the sequential study of the same files in
# this session; every plan once per round, the order reversed every other
# round.
first_files <- vapply(names(studies[[1L]]$data), function(nm) {
  path <- file.path(files_dir, sprintf("first-%s.rds", nm))
  saveRDS(studies[[1L]]$data[[nm]], path)
  path
}, character(1))
first_runs <- list()
for (r in seq_len(rounds)) {
  for (w in if (r %% 2L) plans else rev(plans)) {
    if (w == 1L) {
      secs <- system.time(res <- tdq_fit_many(first_files, k = studies[[1L]]$k))[["elapsed"]]
      first_runs[[length(first_runs) + 1L]] <- list(w = 1L, call = "first", secs = secs, table = res$table)
      next
    }
    future::plan(future::multisession, workers = w)
    for (call in c("first", "second")) {
      secs <- system.time(res <- tdq_fit_many(first_files, k = studies[[1L]]$k))[["elapsed"]]
      first_runs[[length(first_runs) + 1L]] <- list(w = w, call = call, secs = secs, table = res$table)
    }
    future::plan(future::sequential)
  }
}
first_med <- function(w, call)
  stats::median(vapply(Filter(function(x) x$w == w && x$call == call, first_runs), `[[`, numeric(1), "secs"))
first_same <- all(vapply(first_runs, function(x) identical(x$table, first_runs[[1L]]$table), logical(1)))

med <- function(si, w, input, what = "secs")
  stats::median(vapply(Filter(function(x) x$study == si && x$w == w && x$input == input, runs),
                       function(x) x$t[[what]], numeric(1)))
same <- all(vapply(runs, function(x) {
  ref <- Filter(function(y) y$study == x$study && y$w == 1L && y$input == "data", runs)[[1L]]
  identical(x$t$table, ref$t$table)
}, logical(1)))
failed <- sum(vapply(runs, function(x) x$t$failed, numeric(1)))

md <- c(sprintf("| study (multisession, default socket options) | sequential | %s |",
                paste(sprintf("%d workers", workers), collapse = " | ")),
        paste0("|", paste(rep(" --- |", 2L + length(workers)), collapse = "")))
cat("\n")
for (si in seq_along(studies)) {
  base <- med(si, 1L, "data")
  rows <- list(c("datasets in memory", "data", "secs"), c("datasets in files", "files", "secs"),
               c("upper limit: the busiest worker's fits alone", "data", "busiest"))
  cat(sprintf("%s: sequential, in memory, %.2f s\n", studies[[si]]$name, base))
  for (row in rows) {
    ratio <- vapply(workers, function(w) base / med(si, w, row[2L], row[3L]), numeric(1))
    secs <- vapply(workers, function(w) med(si, w, row[2L], row[3L]), numeric(1))
    cat(sprintf("  %-46s %s\n", row[1L], paste(sprintf("%d: %.2f s %.2f x", workers, secs, ratio),
                                                collapse = "   ")))
    seq_cell <- if (row[3L] == "secs") sprintf("%.2f s", med(si, 1L, row[2L])) else ""
    md <- c(md, sprintf("| %s, %s | %s | %s |", studies[[si]]$name, row[1L], seq_cell,
                        paste(sprintf("%.2f ×", ratio), collapse = " | ")))
  }
}
first_base <- first_med(1L, "first")
cat(sprintf("%s, files saved with saveRDS()'s defaults: sequential %.2f s\n", studies[[1L]]$name, first_base))
for (call in c("first", "second")) {
  what <- if (call == "first") "the first call after plan(), new workers" else "the same plan's second call"
  secs <- vapply(workers, first_med, numeric(1), call = call)
  cat(sprintf("  %-46s %s\n", what, paste(sprintf("%d: %.2f s %.2f x", workers, secs, first_base / secs),
                                           collapse = "   ")))
  md <- c(md, sprintf("| %s, files saved with saveRDS()'s defaults, %s | %s | %s |", studies[[1L]]$name, what,
                      if (call == "first") sprintf("%.2f s", first_base) else "",
                      paste(sprintf("%.2f ×", first_base / secs), collapse = " | ")))
}
same <- same && first_same
load_end <- load_now()
cat(sprintf("\nmedians of %d interleaved rounds; load average at the end %s\n", rounds, load_end))
if (failed) cat(sprintf("%d fits failed\n", failed))
cat(if (same) "every plan gave the same table, bit for bit, for the datasets in memory and in files\n"
    else "THE TABLES DIFFER between plans\n")
out <- file.path("bench", "results", "study-table.md")
dir.create(dirname(out), showWarnings = FALSE, recursive = TRUE)
writeLines(c(md, "", sprintf("%d cores available to R (load average %s at the start, %s at the end); medians of %d interleaved rounds.",
                             cores, load_start, load_end, rounds)), out)
cat(sprintf("wrote %s\n", out))
