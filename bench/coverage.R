# How often the 95 % intervals cover the truth, on the data users have:
# one image, masked (NaN) pixels, a sky level or a sloping background
# fitted with the regions, a cosmic ray in one trial.
#   R_LIBS=build/Rlib Rscript bench/coverage.R            (bench/results/coverage-table.md)
#   COVERAGE_DATASETS=400 COVERAGE_CORES=3 (the defaults)
# Each dataset is three regions drawn at random on a 32 by 32 grid (centres
# at least 7 grid units apart, spreads 1.5 to 3, correlations within 0.4,
# amplitudes 150 to 400 against noise of sd 1), fitted with k = 3 from the
# package's own start, as a user would.  The fitted regions are matched to
# the true ones by the pairing of least total distance between centres, and
# every centre (x0 and y0) and every amplitude of every region counts as
# one interval: 400 datasets give 2400 centre and 1200 amplitude intervals
# per case.  A fit that fails or gives no standard errors counts as a miss
# of each of its intervals, never as a dataset left out.  With 1200
# intervals the binomial standard error of a coverage of 0.95 is 0.006.
# The cases with trials have T = 10 trials of noise smoothed over one grid
# unit (correlated between neighbours, as in images), whose intervals are
# the sandwich's on T - 1 degrees of freedom.
# The last column counts the datasets where the checks across trials
# (outliers, stuck pixels) left points out, and those points.  A case that
# needs an argument this build's tdq_fit() does not have is listed as such.  Datasets run on COVERAGE_CORES forked processes; each
# draws its own numbers from its seed, so the table does not depend on the
# number of processes.
suppressPackageStartupMessages(library(tdqS4))

ndata <- as.integer(Sys.getenv("COVERAGE_DATASETS", "400"))
cores <- as.integer(Sys.getenv("COVERAGE_CORES", "3"))
dimx <- 32L
dimy <- 32L
level <- 0.95

# Three regions at random, far enough apart that the start finds each.
draw_regions <- function() {
  repeat {
    x0 <- stats::runif(3, 6, dimx - 5)
    y0 <- stats::runif(3, 6, dimy - 5)
    if (min(stats::dist(cbind(x0, y0))) >= 7) break
  }
  data.frame(x0 = x0, y0 = y0, sx = stats::runif(3, 1.5, 3), sy = stats::runif(3, 1.5, 3),
             rho = stats::runif(3, -0.4, 0.4), amp = stats::runif(3, 150, 400))
}

truth_of <- function(regions) tdq_model(tdq_theta(regions), dimx, dimy)

# Noise of sd `sd` (one number or a matrix) smoothed over `corr` grid units,
# its variance kept at sd^2, for `ntrials` trials: tdq_synthetic()'s, on a
# model of no regions.
noise_of <- function(ntrials, sd, corr) {
  flat <- data.frame(x0 = 1, y0 = 1, sx = 1, sy = 1, rho = 0, amp = 0)
  tdq_synthetic(dimx, dimy, flat, trials = ntrials, sd = sd, corr = corr, seed = NULL)$trials
}

# The cases: each makes a dataset (trials and the arguments of its fit)
# from its true regions; `needs` names the arguments of tdq_fit() it uses.
ntrials <- 10L
trials_of <- function(truth) array(truth, c(dimx, dimy, ntrials)) + noise_of(ntrials, 1, 1)
xs <- matrix(seq_len(dimx), dimx, dimy)
ys <- matrix(seq_len(dimy), dimx, dimy, byrow = TRUE)

cases <- list(
  list(name = "one image (T = 1), independent noise, variances proportional to the weights",
       needs = character(),
       make = function(regions) {
         truth <- truth_of(regions)
         w <- 1 + truth / 50
         list(trials = truth + noise_of(1L, sqrt(w), 0)[, , 1], args = list(weights = w))
       }),
  list(name = "10 trials, nothing left out (for comparison)", needs = character(),
       make = function(regions) list(trials = trials_of(truth_of(regions)), args = list())),
  list(name = "10 trials, NaN in a bad column and in 3 % of the pixels", needs = "mask",
       make = function(regions) {
         tr <- trials_of(truth_of(regions))
         bad <- matrix(stats::runif(dimx * dimy) < 0.03, dimx, dimy)
         bad[5L, ] <- TRUE
         tr[rep(bad, ntrials)] <- NaN
         list(trials = tr, args = list())
       }),
  list(name = "10 trials on a sky of 1000, background = \"constant\"", needs = "background",
       make = function(regions) list(trials = trials_of(truth_of(regions) + 1000),
                                     args = list(background = "constant"))),
  list(name = "10 trials on a sloping background, background = \"plane\"", needs = "background",
       make = function(regions) {
         level <- 200 + 3 * (xs - 16.5) - 2 * (ys - 16.5)
         list(trials = trials_of(truth_of(regions) + level), args = list(background = "plane"))
       }),
  list(name = "10 trials, one cosmic ray (+5000 at one pixel of one trial, near a region)",
       needs = "outliers",
       make = function(regions) {
         tr <- trials_of(truth_of(regions))
         r <- sample.int(3L, 1L)
         x <- min(dimx, max(1L, round(regions$x0[r]) + sample(-2:2, 1L)))
         y <- min(dimy, max(1L, round(regions$y0[r]) + sample(-2:2, 1L)))
         t <- sample.int(ntrials, 1L)
         tr[x, y, t] <- tr[x, y, t] + 5000
         list(trials = tr, args = list())
       })
)

# The coverage of one dataset: for each true region, whether the interval
# of its matched centre coordinates and amplitude holds the true value.
cover_one <- function(case, seed) {
  set.seed(seed)
  regions <- draw_regions()
  data <- case$make(regions)
  fit <- tryCatch(suppressWarnings(do.call(tdq_fit, c(list(trials = data$trials, k = 3L), data$args))),
                  error = function(e) NULL)
  if (is.null(fit)) return(c(centre = 0L, amp = 0L, failed = 1L, outliers = NA))
  ci <- confint(fit, level = level)
  est <- fit$regions
  perms <- list(1:3, c(1, 3, 2), c(2, 1, 3), c(2, 3, 1), c(3, 1, 2), c(3, 2, 1))
  cost <- vapply(perms, function(p) sum(sqrt((est$x0[p] - regions$x0)^2 + (est$y0[p] - regions$y0)^2)),
                 numeric(1))
  p <- perms[[which.min(cost)]]
  inside <- function(field) {
    rows <- paste0(field, ".", p)
    lo <- ci[rows, 1L]
    hi <- ci[rows, 2L]
    sum(is.finite(lo) & is.finite(hi) & lo <= regions[[field]] & regions[[field]] <= hi)
  }
  # The points the checks across trials left out (outliers, stuck
  # pixels): none where nothing is wrong.
  outliers <- sum(fit$left_out[intersect(names(fit$left_out), c("outlier", "stuck"))])
  c(centre = inside("x0") + inside("y0"), amp = inside("amp"),
    failed = as.integer(!all(is.finite(ci))), outliers = outliers)
}

run_case <- function(case, index) {
  if (!all(case$needs %in% names(formals(tdq_fit))))
    return(data.frame(case = case$name, datasets = NA_integer_, centres = NA_character_,
                      amplitudes = NA_character_, failed = NA_integer_, outliers = NA_character_))
  seeds <- 1000L * index + seq_len(ndata)
  res <- do.call(rbind, parallel::mclapply(seeds, function(s) cover_one(case, s), mc.cores = cores))
  share <- function(hits, total) sprintf("%.3f (%d)", sum(hits) / total, total)
  data.frame(case = case$name, datasets = ndata, centres = share(res[, "centre"], 6L * ndata),
             amplitudes = share(res[, "amp"], 3L * ndata), failed = sum(res[, "failed"]),
             outliers = sprintf("%d; %d", sum(res[, "outliers"] > 0, na.rm = TRUE),
                                sum(res[, "outliers"], na.rm = TRUE)))
}

started <- proc.time()[["elapsed"]]
tab <- do.call(rbind, lapply(seq_along(cases), function(i) run_case(cases[[i]], i)))
secs <- proc.time()[["elapsed"]] - started

md <- c(sprintf(paste("| case | datasets | %g %% intervals covering: centres (intervals) | amplitudes (intervals)",
                      "| fits without standard errors | datasets with outliers left out; points |"), 100 * level),
        "| --- | --- | --- | --- | --- | --- |",
        sprintf("| %s | %s | %s | %s | %s | %s |", tab$case,
                ifelse(is.na(tab$datasets), "-", tab$datasets),
                ifelse(is.na(tab$centres), "not in this build", tab$centres),
                ifelse(is.na(tab$amplitudes), "not in this build", tab$amplitudes),
                ifelse(is.na(tab$failed), "-", tab$failed),
                ifelse(is.na(tab$outliers), "-", tab$outliers)))
writeLines(md)
cat(sprintf("\n%d datasets per case on %d processes, %.0f s\n", ndata, cores, secs))
out <- file.path("bench", "results", "coverage-table.md")
if (dir.exists(dirname(out))) writeLines(md, out)
