# The whole fit with standard errors, side by side with the route an R user
# would otherwise take: the trials stacked into one data frame, stats::nls
# with the model written in plain R, and cluster-robust standard errors from
# sandwich::vcovCL(type = "HC0", cadjust = TRUE), which with the trials as
# clusters is the same estimator as tdq_fit's.
#   R_LIBS=build/Rlib Rscript bench/fit.R [plot.png]   (bench/results/fit-benchmark.png)
#   R_LIBS=build/Rlib Rscript bench/fit.R --few        (only the landed fit beside this one)
# Each case runs in a child R process of its own, so that its peak memory
# (the resident high-water mark, VmHWM) is its own; the parent prints the
# table and draws time against n for both routes.

script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
source(file.path(dirname(script), "peak-memory.R"))

sizes <- c(32L, 64L, 128L, 256L, 512L)
ntrials <- 20L
budget <- 180  # seconds: nls runs at a size only when it should finish within this

# The data of one case: three regions scaled with the grid (the
# demonstration's on 64 by 64) up to 256^2, the crowded image of ten
# overlapping regions at 512^2.
bench_data <- function(m) {
  if (m >= 512L) {
    s <- tdqS4::tdq_crowded(m, m, k = 10, trials = ntrials, seed = 1)
  } else {
    r <- tdqS4::tdq_demo_regions()
    f <- m / 64
    r$x0 <- r$x0 * f; r$y0 <- r$y0 * f; r$sx <- r$sx * f; r$sy <- r$sy * f; r$amp <- r$amp * f^2
    s <- tdqS4::tdq_synthetic(m, m, r, trials = ntrials, sd = 1, corr = 1, seed = 1)
  }
  s$k <- nrow(s$regions)
  s
}

# The model in plain R, in the library's arithmetic (its constant 6.283186
# for 2 pi), so that both routes fit the same function.
region_model <- function(x, y, th) {
  out <- 0
  for (o in seq(0L, length(th) - 1L, by = 6L)) {
    x0 <- th[o + 1L]; y0 <- th[o + 2L]; sx <- th[o + 3L]; sy <- th[o + 4L]
    rho <- th[o + 5L]; amp <- th[o + 6L]
    c <- rho * sx * sy
    det <- sx^2 * sy^2 - c^2
    dx <- x - x0
    dy <- y - y0
    q <- (sy^2 * dx^2 - 2 * c * dx * dy + sx^2 * dy^2) / det
    out <- out + amp / (6.283186 * sqrt(det)) * exp(-q / 2)
  }
  out
}

# One route on one case, timed three times (the median) when a run takes
# under ten seconds, else once.
run_case <- function(route, m, out) {
  s <- bench_data(m)
  gc()
  reset <- reset_peak()
  once <- if (route == "tdq") {
    function() {
      secs <- system.time(fit <- tdqS4::tdq_fit(s$trials, k = s$k, weights = s$weights))[["elapsed"]]
      list(secs = secs, coef = coef(fit), se = sqrt(pmax(diag(vcov(fit)), 0)),
           iterations = fit$optimizer$iterations)
    }
  } else {
    d <- data.frame(z = as.vector(s$trials), x = rep(seq_len(m), m * ntrials),
                    y = rep(rep(seq_len(m), each = m), ntrials),
                    wt = rep(1 / as.vector(s$weights), ntrials))
    trial_ids <- rep(seq_len(ntrials), each = m * m)
    function() {
      secs <- system.time({
        # The package's own starting values, as tdq_fit takes them (the
        # weights are 1): timed here as they are in tdq_fit.
        start <- tdqS4::tdq_theta(tdqS4::tdq_start(rowMeans(s$trials, dims = 2L), s$k))
        fit <- stats::nls(z ~ region_model(x, y, th), data = d, start = list(th = unname(start)),
                          weights = wt, control = stats::nls.control(maxiter = 200))
        vc <- sandwich::vcovCL(fit, cluster = trial_ids, type = "HC0", cadjust = TRUE)
      })[["elapsed"]]
      list(secs = secs, coef = coef(fit), se = sqrt(pmax(diag(vc), 0)),
           iterations = fit$convInfo$finIter)
    }
  }
  res <- tryCatch({
    first <- once()
    secs <- first$secs
    if (secs < 10) secs <- c(secs, once()$secs, once()$secs)
    first$secs <- stats::median(secs)
    first$runs <- length(secs)
    first
  }, error = function(e) list(error = conditionMessage(e)))
  res$peak <- peak_bytes()
  res$peak_reset <- reset
  saveRDS(res, out)
}

# One whole fit of a few-region case by whichever tdqS4 comes first on
# R_LIBS, for the side-by-side timing of the landed fit and this one:
# "demo" is the demonstration (three regions on 64 by 64), "crowded"
# tdq_crowded()'s default (ten wide regions on 512 by 512).
time_fit <- function(case, out) {
  s <- if (case == "demo") tdqS4::tdq_synthetic(64, 64, trials = ntrials, seed = 1) else
    tdqS4::tdq_crowded(trials = ntrials, seed = 1)
  k <- nrow(s$regions)
  secs <- system.time(fit <- tdqS4::tdq_fit(s$trials, k = k, weights = s$weights))[["elapsed"]]
  saveRDS(list(secs = secs, coef = coef(fit), se = sqrt(pmax(diag(vcov(fit)), 0))), out)
}

args <- commandArgs(trailingOnly = TRUE)
if (length(args) && args[1L] == "--case") {
  suppressPackageStartupMessages(library(tdqS4))
  run_case(args[2L], as.integer(args[3L]), args[4L])
  quit(save = "no")
}
if (length(args) && args[1L] == "--time-fit") {
  time_fit(args[2L], args[3L])
  quit(save = "no")
}

# `--few` runs only the last part, the landed fit beside this one.
few_only <- length(args) && args[1L] == "--few"
if (!few_only) {
png_out <- if (length(args)) args[1L] else file.path("bench", "results", "fit-benchmark.png")
child <- function(route, m) {
  out <- tempfile(fileext = ".rds")
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    c(shQuote(script), "--case", route, m, shQuote(out)))
  if (status != 0L || !file.exists(out)) return(list(error = sprintf("the child R exited with status %d", status)))
  on.exit(unlink(out))
  readRDS(out)
}

blas <- extSoftVersion()[["BLAS"]]
blas_kind <- if (grepl("openblas", blas, ignore.case = TRUE)) "OpenBLAS" else
  if (grepl("mkl", blas, ignore.case = TRUE)) "MKL" else
  if (grepl("blis", blas, ignore.case = TRUE)) "BLIS" else
  if (grepl("atlas", blas, ignore.case = TRUE)) "ATLAS" else
  if (grepl("/blas/libblas|libRblas", blas)) "reference BLAS" else "unknown BLAS"
cat(sprintf("R %s; BLAS: %s (%s); T = %d trials\n", getRversion(), blas_kind, blas, ntrials))
cat(sprintf("tdq_fit with sandwich = \"scores\" (the default) against stats::nls + sandwich::vcovCL(cluster = trial, HC0, cadjust)\n\n"))

rows <- list()
last_nls <- NULL
for (m in sizes) {
  a <- child("tdq", m)
  np <- length(a$coef)
  b <- NULL
  if (!is.null(last_nls)) {
    # nls's cost grows with the rows (T n) and with the parameters, which
    # enter both the numerical derivatives and the decompositions.
    est <- last_nls$secs * (m / last_nls$m)^2 * (np / last_nls$np)^2
    if (est > budget) b <- list(skipped = est)
  }
  if (is.null(b)) {
    b <- child("nls", m)
    if (is.null(b$error)) last_nls <- list(secs = b$secs, m = m, np = np)
  }
  rows[[length(rows) + 1L]] <- list(m = m, a = a, b = b)
}

fmt_mem <- function(x) if (is.null(x)) "" else sprintf("%.0f MiB", x / 2^20)
cells <- lapply(rows, function(r) {
  a <- r$a; b <- r$b
  out <- c(grid = sprintf("%d\u00b2", r$m), np = length(a$coef),
           tdq = if (is.null(a$error)) sprintf("%.3g s", a$secs) else "failed",
           iters = if (is.null(a$iterations)) "" else a$iterations, tdq_peak = fmt_mem(a$peak),
           nls = "", nls_peak = "", ratio = "", se = "")
  if (!is.null(b$skipped)) {
    out[c("nls", "ratio")] <- c(sprintf("skipped (~%.0f s)", b$skipped), "")
  } else if (!is.null(b$error)) {
    out[c("nls", "nls_peak")] <- c("failed", fmt_mem(b$peak))
  } else {
    out[c("nls", "nls_peak", "ratio", "se")] <- c(sprintf("%.3g s", b$secs), fmt_mem(b$peak),
                                                  sprintf("%.1f x", b$secs / a$secs),
                                                  sprintf("%.1e", max(abs(a$se / b$se - 1))))
  }
  out
})
cells <- do.call(rbind, cells)
heads <- c("grid", "np", "tdq_fit", "iterations", "peak", "nls + vcovCL", "peak", "ratio", "SE diff")
widths <- pmax(nchar(heads), apply(cells, 2L, function(v) max(nchar(v))))
pad <- function(v) mapply(function(x, w) format(x, width = w), v, widths)
cat(paste(pad(heads), collapse = " "), "\n")
for (i in seq_len(nrow(cells))) cat(paste(pad(cells[i, ]), collapse = " "), "\n")
table <- data.frame(n = sizes^2,
                    tdq = vapply(rows, function(r) if (is.null(r$a$secs)) NA_real_ else r$a$secs, 0),
                    nls = vapply(rows, function(r) if (is.null(r$b$secs)) NA_real_ else r$b$secs, 0))
md <- file.path(dirname(png_out), "fit-table.md")
dir.create(dirname(md), showWarnings = FALSE, recursive = TRUE)
writeLines(c(paste("|", paste(heads, collapse = " | "), "|"),
             paste("|", paste(rep("---", length(heads)), collapse = " | "), "|"),
             apply(cells, 1L, function(v) paste("|", paste(v, collapse = " | "), "|"))), md)
for (r in rows) {
  for (e in list(r$a$error, r$b$error)) if (!is.null(e)) cat(sprintf("%d\u00b2: %s\n", r$m, e))
}
if (!isTRUE(rows[[1L]]$a$peak_reset))
  cat("(peak memory includes making the data: VmHWM could not be reset on this system)\n")
cat(paste("seconds: the median of three runs where one takes under 10 s;",
          "ratio: nls + vcovCL seconds over tdq_fit seconds; peak: resident high-water mark of the",
          "R process during the fit, the data included; SE diff: the largest relative",
          "difference of the standard errors between the routes\n"))
cat("32\u00b2 to 256\u00b2: three regions scaled with the grid; 512\u00b2: tdq_crowded(), ten overlapping regions\n")

if (capabilities("X11")) grDevices::png(png_out, width = 900, height = 620, pointsize = 17) else
  grDevices::png(png_out, width = 900, height = 620, pointsize = 17, type = "cairo")
yl <- range(c(table$tdq, table$nls), na.rm = TRUE)
crowded <- sizes >= 512L
# The crowded case is another problem (ten regions, 60 parameters): joined
# to the others by a dashed line.
plot(table$n[!crowded], table$tdq[!crowded], log = "xy", type = "b", pch = 19, col = "#1b7837",
     lwd = 2, xlim = range(table$n), ylim = yl, xaxt = "n",
     xlab = "grid points n", ylab = "seconds (whole fit with standard errors)",
     main = sprintf("Fit with standard errors, T = %d trials (%s)", ntrials, blas_kind))
graphics::axis(1, at = table$n, labels = sprintf("%d\u00b2", sizes))
last <- max(which(!crowded))
graphics::lines(table$n[c(last, which(crowded))], table$tdq[c(last, which(crowded))],
                lty = 2, lwd = 2, col = "#1b7837")
graphics::points(table$n[crowded], table$tdq[crowded], pch = 21, cex = 1.4, lwd = 2, col = "#1b7837")
if (any(crowded & is.finite(table$tdq)))
  graphics::text(table$n[crowded], table$tdq[crowded], "10 overlapping\nregions", adj = c(1.15, 1.1), cex = 0.8)
graphics::lines(table$n, table$nls, type = "b", pch = 17, col = "#762a83", lwd = 2)
graphics::legend("topleft", bty = "n", lwd = 2, pch = c(19, 17), col = c("#1b7837", "#762a83"),
                 legend = c("tdq_fit (scores sandwich)", "stats::nls + sandwich::vcovCL"))
graphics::mtext("three regions up to 256\u00b2, ten at 512\u00b2", side = 3, line = 0.2, cex = 0.8)
invisible(grDevices::dev.off())
cat(sprintf("wrote %s and %s\n", png_out, md))
}

# ---- few regions: the landed fit beside this one ---------------------------
# The package as it is on the branch TDQ_LANDED_REF (default main) is built
# from `git archive` into a library of its own; each case is then fitted by
# it and by this one in child R processes, alternately and in alternating
# order, five times each, and the medians compared.  Few or wide regions
# must not have become slower with the windowed search for many regions.
landed_ref <- Sys.getenv("TDQ_LANDED_REF", "main")
repo <- normalizePath(file.path(dirname(script), ".."))
this_lib <- normalizePath(Sys.getenv("R_LIBS", file.path(repo, "build", "Rlib")), mustWork = FALSE)
landed_lib <- tempfile("tdqS4-landed-lib-")
landed_src <- tempfile("tdqS4-landed-src-")
dir.create(landed_lib)
dir.create(landed_src)
built <- system2("sh", c("-c", shQuote(sprintf("git -C %s archive --format=tar %s | tar -x -C %s",
                                                shQuote(repo), shQuote(landed_ref), shQuote(landed_src)))),
                 stdout = FALSE, stderr = FALSE) == 0L &&
  system2(file.path(R.home("bin"), "R"), c("CMD", "INSTALL", "--no-multiarch", "--no-test-load",
                                           paste0("--library=", shQuote(landed_lib)), shQuote(landed_src)),
          stdout = FALSE, stderr = FALSE) == 0L
if (!built) {
  cat(sprintf("\nfew regions: skipped (could not build and install the package at '%s')\n", landed_ref))
} else {
  timed_fit <- function(lib, case) {
    out <- tempfile(fileext = ".rds")
    on.exit(unlink(out))
    status <- system2(file.path(R.home("bin"), "Rscript"), c(shQuote(script), "--time-fit", case, shQuote(out)),
                      env = paste0("R_LIBS=", shQuote(lib)))
    if (status != 0L || !file.exists(out)) stop(sprintf("the child R exited with status %d", status))
    readRDS(out)
  }
  cat(sprintf("\nfew regions: tdq_fit (start included) at '%s' and here, alternately, 5 runs each\n",
              landed_ref))
  cat(sprintf("%-34s %12s %12s %8s %14s %14s\n", "case", landed_ref, "this", "ratio", "max coef diff",
              "max SE diff"))
  for (case in c("demo", "crowded")) {
    secs <- list(landed = numeric(), this = numeric())
    last <- list()
    for (rep in 1:5) {
      order <- if (rep %% 2L) c("landed", "this") else c("this", "landed")
      for (who in order) {
        r <- timed_fit(if (who == "landed") landed_lib else this_lib, case)
        secs[[who]] <- c(secs[[who]], r$secs)
        last[[who]] <- r
      }
    }
    med <- vapply(secs, stats::median, numeric(1))
    rd <- function(a, b) max(abs(a - b) / pmax(abs(b), 1e-300))
    cat(sprintf("%-34s %10.3f s %10.3f s %8.2f %14.1e %14.1e\n",
                if (case == "demo") "64^2 demo, 3 regions" else "512^2 tdq_crowded(), 10 regions",
                med[["landed"]], med[["this"]], med[["this"]] / med[["landed"]],
                rd(last$this$coef, last$landed$coef), rd(last$this$se, last$landed$se)))
  }
  cat("ratio: this branch's median seconds over the landed one's; diffs: relative, estimates and standard errors\n")
}
unlink(c(landed_lib, landed_src), recursive = TRUE)
