# Draws, log-log, how inner_sandwich, inner_sandwichFile and gauss scale with
# n, with OpenBLAS's dgemm for the same Gᵀ·V on the same axes, from the
# medians that bench_tdqS4 wrote into DIR/results.csv; writes DIR/scaling.png.
#   Rscript bench/plot.R [DIR]
args <- commandArgs(trailingOnly = TRUE)
dir <- if (length(args) > 0) args[1] else "bench/results"
r <- read.csv(file.path(dir, "results.csv"), stringsAsFactors = FALSE)

series <- list(
  list(r$series == "inner_sandwich" & r$role == "library", "inner_sandwich, np = 60", "#1b6ca8", 16, 1),
  list(r$series == "inner_sandwichFile" & r$role == "library",
       "inner_sandwichFile, np = 60 (file in the page cache)", "#c0392b", 17, 1),
  list(r$series == "inner_sandwich" & r$role == "floor", "dgemm Gᵀ·V, OpenBLAS, np = 60", "black", 1, 2),
  list(r$series == "gauss" & r$role == "library", "gauss, 10 regions (n = grid points, 32² to 1024²)",
       "#27ae60", 15, 1)
)
series <- Filter(function(s) any(s[[1]]), series)
if (length(series) == 0) stop("no scaling rows in ", file.path(dir, "results.csv"))
x <- unlist(lapply(series, function(s) r$n[s[[1]]]))
y <- unlist(lapply(series, function(s) r$median_s[s[[1]]]))

out <- file.path(dir, "scaling.png")
png(out, width = 1800, height = 1300, res = 200, type = "cairo")
par(mar = c(4.5, 6, 3, 1))
plot(range(x), range(y), log = "xy", type = "n", xaxt = "n", yaxt = "n",
     xlab = "n", ylab = "", main = "tdqS4: time per call against n, one core")
title(ylab = "time per call (median)", line = 4.5)
xt <- 2^seq(floor(log2(min(x))), ceiling(log2(max(x))), by = 2)
axis(1, at = xt, labels = ifelse(xt >= 2^20, paste0(xt / 2^20, "Mi"), ifelse(xt >= 1024, paste0(xt / 1024, "Ki"), xt)))
yt <- 10^seq(floor(log10(min(y))), ceiling(log10(max(y))))
axis(2, at = yt, labels = c("1 ns", "10 ns", "100 ns", "1 µs", "10 µs", "100 µs", "1 ms", "10 ms",
                            "100 ms", "1 s", "10 s", "100 s")[log10(yt) + 10], las = 1)
abline(v = xt, h = yt, col = "grey90")
for (s in series) {
  o <- order(r$n[s[[1]]])
  lines(r$n[s[[1]]][o], r$median_s[s[[1]]][o], type = "b", col = s[[3]], pch = s[[4]], lty = s[[5]], lwd = 2)
}
legend("bottomright", legend = sapply(series, `[[`, 2), col = sapply(series, `[[`, 3),
       pch = sapply(series, `[[`, 4), lty = sapply(series, `[[`, 5), lwd = 2, bg = "white", cex = 0.8)
invisible(dev.off())
cat("wrote", out, "\n")
