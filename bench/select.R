# Choosing the number of regions: how often each criterion picks the true
# three regions, and what the held-out default costs.
#   R_LIBS=build/Rlib Rscript bench/select.R
# 1. The design of the selection's table (vignettes/articles/fitting.Rmd):
#    32 by 32 points, three regions, noise of sd 1
#    smoothed over 1, 1.5 and 2 grid units, 20 seeds each, k = 1:5, for
#    T = 12 and 6 trials, and T = 4 and 8; then fainter regions (the
#    amplitudes halved and a third) with 4 to 8 trials, by two folds and
#    by T/2, to show where held-out trials stop beating TIC.  One
#    selection per dataset gives all four picks: each criterion's minimum
#    over the same fits.
# 2. The demo data (64 by 64, T = 20, seed 1): the default's pick.
# 3. tdq_select(k = 1:5) on the demo data, this version against the one on
#    the git ref SELECT_BASELINE (default main), built from `git archive`
#    into a library of its own; each timing in a fresh R process, the two
#    alternating, medians of SELECT_REPS (default 5).
# The selections run on SELECT_CORES (default 4) forked processes; they
# draw no random numbers, so the table does not depend on the number.
suppressPackageStartupMessages(library(tdqS4))

cores <- as.integer(Sys.getenv("SELECT_CORES", "4"))
reps <- as.integer(Sys.getenv("SELECT_REPS", "5"))
baseline_ref <- Sys.getenv("SELECT_BASELINE", "main")
three <- data.frame(x0 = c(9, 22, 14), y0 = c(10, 13, 24), sx = c(2, 3, 2.5),
                    sy = c(2.5, 2, 2), rho = c(0.2, -0.3, 0), amp = c(150, 200, 120))
criteria <- c("heldout", "TIC", "AIC", "BIC")

# ---- 1. picks on the example's design ---------------------------------------
pick_one <- function(p) {
  regions <- three
  regions$amp <- regions$amp * p$scale
  sim <- tdq_synthetic(32, 32, regions = regions, trials = p$trials, sd = 1, corr = p$corr,
                       seed = p$seed)
  sel <- suppressWarnings(tdq_select(sim$trials, k = 1:5, weights = sim$weights,
                                     folds = p$folds, progress = FALSE))
  tab <- sel$table
  vapply(criteria, function(v) tab$k[which.min(tab[[v]])], integer(1))
}
run_design <- function(design) {
  rows <- split(design, seq_len(nrow(design)))
  cbind(design, do.call(rbind, parallel::mclapply(rows, pick_one, mc.cores = cores)))
}
cell <- function(v) {
  right <- sum(v == 3L)
  over <- sum(v > 3L)
  under <- length(v) - right - over
  if (over && under) sprintf("%d (%d over)", right, over)
  else if (over) sprintf("%d (over)", right) else if (under) sprintf("%d (under)", right)
  else sprintf("%d", right)
}
show_rows <- function(res, keys, cols) {
  groups <- unique(res[keys])
  lines <- character()
  for (g in seq_len(nrow(groups))) {
    r <- merge(res, groups[g, , drop = FALSE])
    cells <- vapply(cols, function(v) cell(r[[v]]), character(1))
    lines <- c(lines, sprintf("| %s | %s |", paste(vapply(groups[g, ], format, ""), collapse = " | "),
                              paste(cells, collapse = " | ")))
  }
  lines
}
design <- expand.grid(seed = 1:20, corr = c(1, 1.5, 2), trials = c(12L, 8L, 6L, 4L),
                      scale = 1, folds = 2L)
secs <- system.time(res <- run_design(design))[["elapsed"]]
cat(sprintf("%d selections (32 by 32, k = 1:5) on %d processes: %.0f s\n\n", nrow(design), cores, secs))
md <- c("| T | noise smoothed over | held-out trials | TIC | AIC | BIC |",
        "| --- | --- | --- | --- | --- | --- |", show_rows(res, c("trials", "corr"), criteria))
writeLines(md)
cat("(true k = 3 picked, of 20 datasets; \"over\"/\"under\": the misses chose more/fewer regions)\n\n")

# ---- 1b. few trials and fainter regions: where TIC is the better choice ------
weak <- rbind(expand.grid(seed = 1:20, corr = 1.5, trials = c(4L, 6L, 8L), scale = c(0.5, 0.35),
                          folds = 2L),
              expand.grid(seed = 1:20, corr = 1.5, trials = c(6L, 8L), scale = c(0.5, 0.35),
                          folds = 0L))
weak$folds[weak$folds == 0L] <- weak$trials[weak$folds == 0L] %/% 2L
secs <- system.time(wres <- run_design(weak))[["elapsed"]]
cat(sprintf("%d selections with the amplitudes scaled down: %.0f s\n", nrow(weak), secs))
wmd <- c("| amplitudes times | T | folds | held-out trials | TIC |", "| --- | --- | --- | --- | --- |",
         show_rows(wres, c("scale", "trials", "folds"), c("heldout", "TIC")))
writeLines(wmd)
md <- c(md, "", "Noise smoothed over 1.5, the amplitudes scaled down:", "", wmd)
cat("\n")

# ---- 2. the demo data --------------------------------------------------------
demo <- tdq_synthetic(64, 64, trials = 20, seed = 1)
sel <- suppressWarnings(tdq_select(demo$trials, k = 1:5, weights = demo$weights, progress = FALSE))
demo_picks <- vapply(criteria, function(v) sel$table$k[which.min(sel$table[[v]])], integer(1))
cat(sprintf("demo data (64 by 64, T = 20, seed 1): %s\n\n",
            paste(sprintf("%s picks %d", criteria, demo_picks), collapse = ", ")))
md <- c(md, "", sprintf("Demo data (64², T = 20, seed 1): %s.",
                        paste(sprintf("%s %d", c("held-out trials", criteria[-1]), demo_picks),
                              collapse = ", ")))

# ---- 3. the cost against the baseline ---------------------------------------
# A child R process that loads tdqS4 from `lib`, makes one small fit to
# load everything, then times the selection on the demo data.
time_in <- function(lib) {
  code <- paste(
    "suppressPackageStartupMessages(library(tdqS4))",
    "s <- tdq_synthetic(16, 16, trials = 2, seed = 1)",
    "invisible(suppressWarnings(tdq_fit(s$trials, k = 1)))",
    "d <- tdq_synthetic(64, 64, trials = 20, seed = 1)",
    "t <- system.time(x <- suppressWarnings(tdq_select(d$trials, k = 1:5, weights = d$weights, progress = FALSE)))",
    "cat(t[['elapsed']], x$k, '\\n')", sep = "; ")
  out <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)),
                 env = sprintf("R_LIBS=%s", lib), stdout = TRUE)
  as.numeric(strsplit(trimws(out[length(out)]), " +")[[1L]])
}
build_baseline <- function(ref) {
  top <- tryCatch(system2("git", c("rev-parse", "--show-toplevel"), stdout = TRUE, stderr = FALSE),
                  warning = function(w) character(), error = function(e) character())
  if (!length(top)) return(NULL)
  src <- tempfile("tdqS4-base-")
  lib <- file.path(src, "lib")
  dir.create(file.path(src, "pkg"), recursive = TRUE)
  dir.create(lib)
  tar <- file.path(src, "src.tar")
  ok <- system2("git", c("-C", shQuote(top), "archive", "-o", shQuote(tar), ref)) == 0L &&
    utils::untar(tar, exdir = file.path(src, "pkg")) == 0L
  if (!ok) return(NULL)
  r <- file.path(R.home("bin"), "R")
  old <- setwd(src)
  on.exit(setwd(old))
  ok <- system2(r, c("CMD", "build", "--no-build-vignettes", "--no-manual", "pkg"),
                stdout = FALSE, stderr = FALSE) == 0L
  tarball <- Sys.glob(file.path(src, "tdqS4_*.tar.gz"))
  ok <- ok && length(tarball) == 1L &&
    system2(r, c("CMD", "INSTALL", "--no-multiarch", paste0("--library=", shQuote(lib)), shQuote(tarball)),
            stdout = FALSE, stderr = FALSE) == 0L
  if (ok) lib
}
this_lib <- dirname(find.package("tdqS4"))
base_lib <- build_baseline(baseline_ref)
if (is.null(base_lib)) {
  cat(sprintf("no baseline: could not build git ref %s; cost not measured\n", baseline_ref))
} else {
  now <- then <- matrix(NA_real_, reps, 2L)
  for (r in seq_len(reps)) {
    if (r %% 2L) {
      then[r, ] <- time_in(base_lib)
      now[r, ] <- time_in(this_lib)
    } else {
      now[r, ] <- time_in(this_lib)
      then[r, ] <- time_in(base_lib)
    }
  }
  ratio <- stats::median(now[, 1L]) / stats::median(then[, 1L])
  cat(sprintf("tdq_select(k = 1:5) on the demo data, median of %d, alternating:\n", reps))
  cat(sprintf("  %-22s %6.2f s  (picks %d)\n", baseline_ref, stats::median(then[, 1L]), then[1L, 2L]))
  cat(sprintf("  %-22s %6.2f s  (picks %d)\n", "this version", stats::median(now[, 1L]), now[1L, 2L]))
  cat(sprintf("  ratio %.2f (target at most 4)\n", ratio))
  md <- c(md, sprintf(paste("tdq_select(k = 1:5) on the demo data: %.2f s (%s: %.2f s, picks %d),",
                            "%.2f times; medians of %d, alternating."),
                      stats::median(now[, 1L]), baseline_ref, stats::median(then[, 1L]), then[1L, 2L],
                      ratio, reps))
}

out <- file.path("bench", "results", "select-table.md")
dir.create(dirname(out), showWarnings = FALSE, recursive = TRUE)
writeLines(md, out)
cat(sprintf("wrote %s\n", out))
