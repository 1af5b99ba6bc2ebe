# Crowded fields: many small regions, 20 trials, fitted from the package's
# own starting values, side by side with what an astronomer or a
# microscopist would use instead: photutils (DAOStarFinder, then
# BasicPSFPhotometry with DAOGroup and an IntegratedGaussianPRF whose
# spread is fitted) and astropy Gaussian2D models fitted group by group
# (bench/crowded_peers.py; skipped with a message where Python, photutils
# or astropy is missing).
#   R_LIBS=build/Rlib Rscript bench/crowded.R [plot.png]   (bench/results/crowded.png)
#   TDQ_CROWDED_CASES=d100,w1000 runs those fields only (the names below).
# The fields: a series at a fixed density (about one region per 2,600
# points, so 1000 on 1600², elliptical regions on correlated noise, centres
# at least the larger spread apart), and beside it fields of white noise,
# of circular regions, of blends (centres placed independently, so that
# some pairs make one bump), a dense one and a sparse one.
# Each field runs in a child R process of its own, so that its peak memory
# (the resident high-water mark, VmHWM, the data included) is its own.  For
# every method: seconds, the fraction of true regions recovered (a fitted
# centre within 1.5 grid units, each fitted region matched to one true
# region at most), the median |estimate - truth| / SE of the recovered
# centres (about 0.67 where the standard errors are right) and the coverage
# of the 95 % intervals of x0 and y0.  The peers get the average image and
# its standard error (the trials' standard error of the mean at every
# point) where their interfaces take one.

script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
source(file.path(dirname(script), "peak-memory.R"))

ntrials <- 20L
spread <- c(1.5, 4)

# name, regions, grid side, shape, noise, least distance between centres
# (in the larger spread), and whether the field is on the density series.
cases <- data.frame(
  name = c("d10", "d30", "d100", "d300", "d1000", "d3000",
           "w100", "w1000", "c100", "c1000", "b100", "b1000", "dense300", "sparse300"),
  k = c(10L, 30L, 100L, 300L, 1000L, 3000L, 100L, 1000L, 100L, 1000L, 100L, 1000L, 300L, 300L),
  grid = c(160L, 280L, 512L, 880L, 1600L, 2800L, 512L, 1600L, 512L, 1600L, 512L, 1600L, 600L, 1400L),
  shape = c(rep("elliptical", 8L), "circular", "circular", rep("elliptical", 4L)),
  noise = c(rep("correlated", 6L), "white", "white", "white", "white", "correlated", "correlated",
            "white", "white"),
  separation = c(rep(1, 10L), 0, 0, 0, 1),
  series = c(rep(TRUE, 6L), rep(FALSE, 8L)),
  stringsAsFactors = FALSE)

field <- function(cs) {
  tdqS4::tdq_crowded(cs$grid, cs$grid, k = cs$k, trials = ntrials, spread = spread, height = c(3, 10),
                     rho = 0.4, sd = 1, corr = if (cs$noise == "white") 0 else 1, seed = 1,
                     separation = cs$separation, shape = cs$shape)
}

# For every true region, the estimate matched to it (NA if none): nearest
# pairs first, each estimate used once, within 1.5 grid units.
match_regions <- function(ex, ey, truth) {
  hit <- rep(NA_integer_, nrow(truth))
  if (!length(ex)) return(hit)
  d2 <- outer(truth$x0, ex, "-")^2 + outer(truth$y0, ey, "-")^2
  used <- logical(length(ex))
  for (i in order(apply(d2, 1L, min))) {
    j <- which(!used & d2[i, ] <= 1.5^2)
    if (length(j)) {
      j <- j[which.min(d2[i, j])]
      used[j] <- TRUE
      hit[i] <- j
    }
  }
  hit
}

scores <- function(ex, ey, sex, sey, truth) {
  hit <- match_regions(ex, ey, truth)
  ok <- !is.na(hit)
  zx <- abs(ex[hit[ok]] - truth$x0[ok]) / sex[hit[ok]]
  zy <- abs(ey[hit[ok]] - truth$y0[ok]) / sey[hit[ok]]
  z <- c(zx, zy)
  z <- z[is.finite(z)]
  cover <- function(v) if (any(is.finite(v))) mean(v[is.finite(v)] <= stats::qnorm(0.975)) else NA_real_
  list(recovered = mean(ok), ratio = if (length(z)) stats::median(z) else NA_real_,
       cover_x = cover(zx), cover_y = cover(zy), n = length(ex))
}

# One field: the field, its average and standard error written for the
# peers, then tdq_start and tdq_fit timed apart.  The start gets the
# trials' noise and the weights, as tdq_fit gives them when it starts
# itself.
run_case <- function(name, out, image, error) {
  cs <- cases[cases$name == name, ]
  s <- field(cs)
  avg <- rowMeans(s$trials, dims = 2L)
  noise <- tdqS4:::trial_noise(s$trials, avg)
  writeBin(as.vector(avg), image, endian = "little")
  writeBin(as.vector(noise), error, endian = "little")
  gc()
  reset <- reset_peak()
  res <- tryCatch({
    t_start <- system.time(st <- tdqS4::tdq_start(avg, cs$k, weights = s$weights, noise = noise))[["elapsed"]]
    t_fit <- system.time(fit <- tdqS4::tdq_fit(s$trials, start = st, weights = s$weights))[["elapsed"]]
    list(start = t_start, fit = t_fit, iterations = fit$optimizer$iterations,
         fit_scores = scores(fit$regions$x0, fit$regions$y0, fit$se$x0, fit$se$y0, s$regions))
  }, error = function(e) list(error = conditionMessage(e)))
  res$peak <- peak_bytes()
  res$peak_reset <- reset
  res$noise <- stats::median(noise)
  res$truth <- s$regions
  res$dim <- dim(avg)
  saveRDS(res, out)
}

args <- commandArgs(trailingOnly = TRUE)
if (length(args) && args[1L] == "--case") {
  suppressPackageStartupMessages(library(tdqS4))
  run_case(args[2L], args[3L], args[4L], args[5L])
  quit(save = "no")
}

png_out <- if (length(args)) args[1L] else file.path("bench", "results", "crowded.png")
table_out <- file.path(dirname(png_out), "crowded-table.md")
run <- cases
if (nzchar(Sys.getenv("TDQ_CROWDED_CASES"))) {
  want <- strsplit(Sys.getenv("TDQ_CROWDED_CASES"), ",", fixed = TRUE)[[1L]]
  if (!all(want %in% cases$name))
    stop(sprintf("TDQ_CROWDED_CASES must list some of %s", paste(cases$name, collapse = ",")))
  run <- cases[cases$name %in% want, ]
}
peers_py <- file.path(dirname(script), "crowded_peers.py")

# The Python that has photutils and astropy, if any.
python <- NULL
for (p in unique(c(Sys.which("python3"), "/usr/bin/python3"))) {
  if (nzchar(p) && file.exists(p) &&
      system2(p, c("-c", shQuote("import photutils, astropy")), stdout = FALSE, stderr = FALSE) == 0L) {
    python <- p
    break
  }
}
peer_versions <- if (!is.null(python))
  system2(python, c("-c", shQuote("import photutils, astropy; print(photutils.__version__, astropy.__version__)")),
          stdout = TRUE)
if (is.null(python))
  message("bench/crowded.R: no python3 with photutils and astropy (Debian: python3-photutils python3-astropy); the peers are skipped")

child <- function(name, image, error) {
  out <- tempfile(fileext = ".rds")
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    c(shQuote(script), "--case", name, shQuote(out), shQuote(image), shQuote(error)))
  if (status != 0L || !file.exists(out)) return(list(error = sprintf("the child R exited with status %d", status)))
  on.exit(unlink(out))
  readRDS(out)
}

peers <- function(image, error, res) {
  if (is.null(python) || is.null(res$truth)) return(NULL)
  out <- tempfile(fileext = ".csv")
  on.exit(unlink(out))
  status <- system2(python, c(shQuote(peers_py), shQuote(image), shQuote(error), res$dim[1L], res$dim[2L],
                              format(res$noise, digits = 17), mean(spread), shQuote(out)))
  if (status != 0L || !file.exists(out)) return(list(error = sprintf("python exited with status %d", status)))
  p <- utils::read.csv(out)
  secs <- function(stage) p$x[p$method == paste0("time:", stage)]
  one <- function(m) {
    q <- p[p$method == m, ]
    scores(q$x, q$y, q$x_se, q$y_se, res$truth)
  }
  list(find = secs("find"), photutils = secs("photutils"), astropy = secs("astropy"),
       photutils_scores = one("photutils"), astropy_scores = one("astropy"))
}

blas <- extSoftVersion()[["BLAS"]]
cat(sprintf("R %s; BLAS: %s; T = %d trials; spreads %g to %g, peaks 3 to 10 noise sd per trial\n",
            getRversion(), blas, ntrials, spread[1L], spread[2L]))
if (!is.null(python)) cat(sprintf("peers: photutils and astropy %s (%s)\n", peer_versions, python))

rows <- list()
for (i in seq_len(nrow(run))) {
  cs <- run[i, ]
  image <- tempfile(fileext = ".bin")
  error <- tempfile(fileext = ".bin")
  a <- child(cs$name, image, error)
  b <- peers(image, error, a)
  unlink(c(image, error))
  rows[[length(rows) + 1L]] <- list(case = cs, a = a, b = b)
  cat(sprintf("%s done\n", cs$name))
}

fmt_s <- function(x) if (is.null(x) || !length(x) || is.na(x)) "" else if (x < 10) sprintf("%.2f s", x) else sprintf("%.0f s", x)
fmt_f <- function(x) if (is.null(x) || is.na(x)) "" else sprintf("%.1f %%", 100 * x)
fmt_r <- function(x) if (is.null(x) || is.na(x)) "" else sprintf("%.2f", x)
fmt_c <- function(s) if (is.null(s) || is.na(s$cover_x)) "" else
  sprintf("%.0f / %.0f %%", 100 * s$cover_x, 100 * s$cover_y)
describe <- function(cs) {
  what <- c(if (cs$shape == "circular") "circular", paste(cs$noise, "noise"),
            if (cs$separation == 0) "blends", if (cs$name == "dense300") "dense",
            if (cs$name == "sparse300") "sparse")
  sprintf("%d on %d\u00b2, %s", cs$k, cs$grid, paste(what, collapse = ", "))
}
cells <- lapply(rows, function(r) {
  a <- r$a
  b <- r$b
  tdq <- if (!is.null(a$error)) c(paste("error:", a$error), rep("", 6L)) else
    c(fmt_s(a$start), fmt_s(a$fit), sprintf("%.0f MiB", a$peak / 2^20),
      fmt_f(a$fit_scores$recovered), fmt_r(a$fit_scores$ratio), fmt_c(a$fit_scores))
  peer <- if (is.null(b)) rep("", 7L) else if (!is.null(b$error)) c(b$error, rep("", 6L)) else
    c(sprintf("%s + %s", fmt_s(b$find), fmt_s(b$photutils)), fmt_f(b$photutils_scores$recovered),
      sprintf("%s; %s", fmt_r(b$photutils_scores$ratio), fmt_c(b$photutils_scores)),
      sprintf("%s + %s", fmt_s(b$find), fmt_s(b$astropy)), fmt_f(b$astropy_scores$recovered),
      sprintf("%s; %s", fmt_r(b$astropy_scores$ratio), fmt_c(b$astropy_scores)))
  c(describe(r$case), tdq[1:5], tdq[6L], peer[1:3], peer[4:6])
})
header <- c("field", "tdq_start", "tdq_fit", "peak", "recovered", "\\|err\\|/SE", "coverage x0 / y0",
            "photutils find + fit", "recovered", "\\|err\\|/SE; coverage",
            "astropy find + groups", "recovered", "\\|err\\|/SE; coverage")
md <- c(paste("|", paste(header, collapse = " | "), "|"),
        paste("|", paste(rep("---", length(header)), collapse = " | "), "|"),
        vapply(cells, function(x) paste("|", paste(x, collapse = " | "), "|"), ""))
cat("\n", md, sep = "\n")
dir.create(dirname(table_out), showWarnings = FALSE, recursive = TRUE)
writeLines(md, table_out)

# Time against k on the density series, log-log, for every method that
# finished.
on_series <- Filter(function(r) r$case$series, rows)
if (length(on_series) >= 2L) {
  secs <- function(f) vapply(on_series, f, 0)
  series <- list(
    "tdq_start + tdq_fit" = secs(function(r) if (is.null(r$a$error)) r$a$start + r$a$fit else NA),
    "tdq_start" = secs(function(r) if (is.null(r$a$error)) r$a$start else NA),
    "tdq_fit" = secs(function(r) if (is.null(r$a$error)) r$a$fit else NA),
    "photutils find + fit" = secs(function(r) if (!is.null(r$b$photutils)) r$b$find + r$b$photutils else NA),
    "astropy find + groups" = secs(function(r) if (!is.null(r$b$astropy)) r$b$find + r$b$astropy else NA))
  series <- series[vapply(series, function(s) any(is.finite(s)), TRUE)]
  kk <- vapply(on_series, function(r) r$case$k, 0)
  grDevices::png(png_out, width = 900, height = 600, res = 110)
  yr <- range(unlist(series), na.rm = TRUE)
  graphics::plot(range(kk), yr, log = "xy", type = "n", xlab = "regions k (at one per 2,600 points)",
                 ylab = "seconds", main = "Crowded fields: time against the number of regions")
  cols <- c("black", "grey40", "grey60", "firebrick", "steelblue")[seq_along(series)]
  for (i in seq_along(series)) graphics::lines(kk, series[[i]], type = "b", pch = 19, col = cols[i], lty = i)
  graphics::legend("topleft", names(series), col = cols, lty = seq_along(series), pch = 19, bty = "n")
  grDevices::dev.off()
  cat(sprintf("\nwrote %s and %s\n", table_out, png_out))
} else {
  cat(sprintf("\nwrote %s\n", table_out))
}
