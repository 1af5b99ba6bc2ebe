# Crowded fields: k small regions at a fixed density (about one per 2,600
# points, so 1000 regions on 1600 by 1600), 20 trials, fitted from the
# package's own starting values, side by side with what an astronomer or a
# microscopist would use instead: photutils (DAOStarFinder, then
# BasicPSFPhotometry with DAOGroup and an IntegratedGaussianPRF whose
# spread is fitted) and astropy Gaussian2D models fitted group by group
# (bench/crowded_peers.py; skipped with a message where Python, photutils
# or astropy is missing).
#   R_LIBS=build/Rlib Rscript bench/crowded.R [plot.png]   (bench/results/crowded.png)
#   TDQ_CROWDED_K=10,30,100 runs those k only (default 10,30,100,300,1000).
# Each k runs in a child R process of its own, so that its peak memory (the
# resident high-water mark, VmHWM, the data included) is its own.  For
# every method: seconds, the fraction of true regions recovered (a fitted
# centre within 1.5 grid units, each fitted region matched to one true
# region at most) and the median |estimate - truth| / SE of the recovered
# centres (about 0.67 where the standard errors are right).

script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
source(file.path(dirname(script), "peak-memory.R"))

ks_all <- c(10L, 30L, 100L, 300L, 1000L)
grids <- c(`10` = 160L, `30` = 280L, `100` = 512L, `300` = 880L, `1000` = 1600L)
ntrials <- 20L
spread <- c(1.5, 4)

field <- function(k) {
  m <- grids[[as.character(k)]]
  tdqS4::tdq_crowded(m, m, k = k, trials = ntrials, spread = spread, height = c(3, 10), rho = 0.4,
                     sd = 1, corr = 1, seed = 1)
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
  z <- c(abs(ex[hit[ok]] - truth$x0[ok]) / sex[hit[ok]], abs(ey[hit[ok]] - truth$y0[ok]) / sey[hit[ok]])
  z <- z[is.finite(z)]
  list(recovered = mean(ok), ratio = if (length(z)) stats::median(z) else NA_real_, n = length(ex))
}

# One k: the field, its average written for the peers, then tdq_start and
# tdq_fit timed apart.  The start gets the trials' noise and the weights,
# as tdq_fit gives them when it starts itself.
run_case <- function(k, out, image) {
  s <- field(k)
  avg <- rowMeans(s$trials, dims = 2L)
  writeBin(as.vector(avg), image, endian = "little")
  noise <- tdqS4:::trial_noise(s$trials, avg)
  gc()
  reset <- reset_peak()
  res <- tryCatch({
    t_start <- system.time(st <- tdqS4::tdq_start(avg, k, weights = s$weights, noise = noise))[["elapsed"]]
    t_fit <- system.time(fit <- tdqS4::tdq_fit(s$trials, start = st, weights = s$weights))[["elapsed"]]
    list(start = t_start, fit = t_fit, iterations = fit$optimizer$iterations,
         start_scores = scores(st$x0, st$y0, rep(1, k), rep(1, k), s$regions),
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
  run_case(as.integer(args[2L]), args[3L], args[4L])
  quit(save = "no")
}

png_out <- if (length(args)) args[1L] else file.path("bench", "results", "crowded.png")
table_out <- file.path(dirname(png_out), "crowded-table.md")
ks <- ks_all
if (nzchar(Sys.getenv("TDQ_CROWDED_K"))) {
  ks <- as.integer(strsplit(Sys.getenv("TDQ_CROWDED_K"), ",", fixed = TRUE)[[1L]])
  if (anyNA(ks) || !all(ks %in% ks_all))
    stop(sprintf("TDQ_CROWDED_K must list some of %s", paste(ks_all, collapse = ",")))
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

child <- function(k, image) {
  out <- tempfile(fileext = ".rds")
  status <- system2(file.path(R.home("bin"), "Rscript"), c(shQuote(script), "--case", k, shQuote(out), shQuote(image)))
  if (status != 0L || !file.exists(out)) return(list(error = sprintf("the child R exited with status %d", status)))
  on.exit(unlink(out))
  readRDS(out)
}

peers <- function(image, res) {
  if (is.null(python) || is.null(res$truth)) return(NULL)
  out <- tempfile(fileext = ".csv")
  on.exit(unlink(out))
  status <- system2(python, c(shQuote(peers_py), shQuote(image), res$dim[1L], res$dim[2L],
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
for (k in ks) {
  image <- tempfile(fileext = ".bin")
  a <- child(k, image)
  b <- peers(image, a)
  unlink(image)
  rows[[length(rows) + 1L]] <- list(k = k, a = a, b = b)
  cat(sprintf("k = %d done\n", k))
}

fmt_s <- function(x) if (is.null(x) || !length(x) || is.na(x)) "" else if (x < 10) sprintf("%.2f s", x) else sprintf("%.0f s", x)
fmt_f <- function(x) if (is.null(x) || is.na(x)) "" else sprintf("%.1f %%", 100 * x)
fmt_r <- function(x) if (is.null(x) || is.na(x)) "" else sprintf("%.2f", x)
cells <- lapply(rows, function(r) {
  a <- r$a
  b <- r$b
  m <- grids[[as.character(r$k)]]
  tdq <- if (!is.null(a$error)) c(paste("error:", a$error), "", "", "", "") else
    c(fmt_s(a$start), fmt_s(a$fit), sprintf("%.0f MiB", a$peak / 2^20),
      fmt_f(a$fit_scores$recovered), fmt_r(a$fit_scores$ratio))
  peer <- if (is.null(b)) rep("", 6L) else if (!is.null(b$error)) c(b$error, rep("", 5L)) else
    c(sprintf("%s + %s", fmt_s(b$find), fmt_s(b$photutils)), fmt_f(b$photutils_scores$recovered),
      fmt_r(b$photutils_scores$ratio), fmt_s(b$astropy), fmt_f(b$astropy_scores$recovered),
      fmt_r(b$astropy_scores$ratio))
  c(r$k, sprintf("%d\u00b2", m), tdq, peer)
})
header <- c("k", "grid", "tdq_start", "tdq_fit", "peak", "recovered", "\\|err\\|/SE",
            "photutils find + fit", "recovered", "\\|err\\|/SE", "astropy groups", "recovered", "\\|err\\|/SE")
md <- c(paste("|", paste(header, collapse = " | "), "|"),
        paste("|", paste(rep("---", length(header)), collapse = " | "), "|"),
        vapply(cells, function(x) paste("|", paste(x, collapse = " | "), "|"), ""))
cat("\n", md, sep = "\n")
dir.create(dirname(table_out), showWarnings = FALSE, recursive = TRUE)
writeLines(md, table_out)

# Time against k, log-log, for every method that finished.
series <- list(
  "tdq_start + tdq_fit" = vapply(rows, function(r) if (is.null(r$a$error)) r$a$start + r$a$fit else NA, 0),
  "tdq_start" = vapply(rows, function(r) if (is.null(r$a$error)) r$a$start else NA, 0),
  "tdq_fit" = vapply(rows, function(r) if (is.null(r$a$error)) r$a$fit else NA, 0),
  "photutils find + fit" = vapply(rows, function(r) if (!is.null(r$b$photutils)) r$b$find + r$b$photutils else NA, 0),
  "astropy groups" = vapply(rows, function(r) if (!is.null(r$b$astropy)) r$b$astropy else NA, 0))
series <- series[vapply(series, function(s) any(is.finite(s)), TRUE)]
kk <- vapply(rows, `[[`, 0, "k")
grDevices::png(png_out, width = 900, height = 600, res = 110)
yr <- range(unlist(series), na.rm = TRUE)
graphics::plot(range(kk), yr, log = "xy", type = "n", xlab = "regions k (at one per 2,600 points)",
               ylab = "seconds", main = "Crowded fields: time against the number of regions")
cols <- c("black", "grey40", "grey60", "firebrick", "steelblue")[seq_along(series)]
for (i in seq_along(series)) graphics::lines(kk, series[[i]], type = "b", pch = 19, col = cols[i], lty = i)
graphics::legend("topleft", names(series), col = cols, lty = seq_along(series), pch = 19, bty = "n")
grDevices::dev.off()
cat(sprintf("\nwrote %s and %s\n", table_out, png_out))
