# The demonstration: fit three regions to synthetic data with known truth
# and compare the estimates with the truth, in units of their sandwich
# standard errors.  Run it with demo("fit", package = "tdqS4"), or `make
# demo` from the source tree; it writes its plot into the working directory.
library(tdqS4)

# A 64 by 64 grid, three regions, 20 trials; the noise is spatially
# correlated (neighbouring points share it), has standard deviation 1 at
# every point, and comes from a fixed seed.
sim <- tdq_synthetic(dimx = 64, dimy = 64, trials = 20, sd = 1, corr = 1, seed = 1)
cat("Synthetic data: 20 trials on a 64 by 64 grid; the true regions are\n")
print(sim$regions)

# The fit finds its own starting values (the highest peaks of the smoothed
# average); the weights are the noise variance at each point.
elapsed <- system.time(fit <- tdq_fit(sim$trials, k = 3, weights = sim$weights))[["elapsed"]]
cat(sprintf("\nFitted in %.1f s (residual cross-products %s)\n\n", elapsed,
            if (fit$sandwich == "file") "through files on disk" else "in memory"))
print(fit)

# Match each fitted region to the true one with the nearest centre, then
# set the estimates beside the truth.
truth <- sim$regions
est <- fit$regions
match <- vapply(seq_len(nrow(truth)), function(i)
  which.min((est$x0 - truth$x0[i])^2 + (est$y0 - truth$y0[i])^2), integer(1))
rows <- lapply(seq_len(nrow(truth)), function(i) {
  j <- match[i]
  data.frame(region = i, parameter = names(truth), true = unlist(truth[i, ]),
             estimate = unlist(est[j, ]), se = unlist(fit$se[j, ]),
             row.names = NULL)
})
tab <- do.call(rbind, rows)
tab$z <- (tab$estimate - tab$true) / tab$se
cat("\nEstimates beside the true values (z = (estimate - true) / standard error):\n")
print(format(tab, digits = 4), row.names = FALSE)
cat(sprintf("\n%d of %d estimates lie within 2 standard errors of the truth.\n",
            sum(abs(tab$z) < 2), nrow(tab)))

# The plot: data, fitted model and residuals side by side.  Without X11
# the PNG device needs the cairo back end.
out <- file.path(getwd(), "tdqS4-demo.png")
if (capabilities("X11")) {
  grDevices::png(out, width = 1500, height = 520, pointsize = 20)
} else {
  grDevices::png(out, width = 1500, height = 520, pointsize = 20, type = "cairo")
}
plot(fit)
invisible(grDevices::dev.off())
cat(sprintf("Wrote the plot of data, fitted model and residuals to %s\n", out))
