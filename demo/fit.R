# The demonstration: fit three regions to synthetic data with known truth
# and compare the estimates with the truth, in units of their sandwich
# standard errors.  Run it with demo("fit", package = "tdqS4"), or `make
# demo` from the source tree.
library(tdqS4)

out <- file.path(getwd(), "tdqS4-demo.png")
cat(sprintf("This demonstration writes its plot to %s\n\n", out))

# A 64 by 64 grid, three regions, 20 trials; the noise is spatially
# correlated (neighbouring points share it), has standard deviation 1 at
# every point, and comes from a fixed seed.
sim <- tdq_synthetic(dimx = 64, dimy = 64, trials = 20, sd = 1, corr = 1, seed = 1)
truth <- sim$regions
cat("Synthetic data: 20 trials on a 64 by 64 grid; the true regions are\n")
print(truth)

# The fit finds its own starting values (tdq_start(): regions added one at
# a time where a fit of the ones before leaves the most); the weights are
# the noise variance at each point.
elapsed <- system.time(fit <- tdq_fit(sim$trials, k = 3, weights = sim$weights))[["elapsed"]]
route <- switch(fit$sandwich,
                scores = "middle term from the trials' score vectors (sandwich = \"scores\")",
                memory = "the library's middle term, residual cross-products in memory",
                file = "the library's middle term, residual cross-products in files on disk")
cat(sprintf("\nFitted in %.2f s; sandwich standard errors, %s\n", elapsed, route))

# The fit numbers its regions in the order it found them.  Match them to
# the true regions once (the assignment with the smallest total squared
# distance between centres), and renumber the fit in the truth's order, so
# that every table below and the plot name each region alike.
permutations <- function(v) {
  if (length(v) <= 1L) return(list(v))
  do.call(c, lapply(seq_along(v), function(i)
    lapply(permutations(v[-i]), function(p) c(v[i], p))))
}
distance <- function(p) sum((truth$x0 - fit$regions$x0[p])^2 + (truth$y0 - fit$regions$y0[p])^2)
candidates <- permutations(seq_len(nrow(truth)))
best <- candidates[[which.min(vapply(candidates, distance, numeric(1)))]]

# Renumber: fitted region best[i] becomes region i.  The per-parameter
# vectors and matrices are permuted with their names left in place (x0.1
# is region 1's centre whichever region it came from); the per-region
# tables have their rows permuted.
renumber <- function(fit, order) {
  idx <- as.vector(outer(1:6, 6L * (order - 1L), "+"))
  for (f in intersect(names(fit), c("coefficients", "lower", "upper", "fixed", "at_bound")))
    fit[[f]][] <- fit[[f]][idx]
  for (f in intersect(names(fit), c("vcov", "bread", "meat")))
    fit[[f]][] <- fit[[f]][idx, idx]
  for (f in intersect(names(fit), c("regions", "se", "start"))) {
    fit[[f]] <- fit[[f]][order, , drop = FALSE]
    rownames(fit[[f]]) <- seq_along(order)
  }
  fit
}
fit <- renumber(fit, best)
cat("Fitted regions, numbered as the true regions they match:\n")
print(fit)

tab <- do.call(rbind, lapply(seq_len(nrow(truth)), function(i)
  data.frame(region = i, parameter = names(truth), true = unlist(truth[i, ]),
             estimate = unlist(fit$regions[i, ]), se = unlist(fit$se[i, ]), row.names = NULL)))
tab$z <- (tab$estimate - tab$true) / tab$se
cat("\nEstimates beside the true values (z = (estimate - true) / standard error):\n")
print(format(tab, digits = 4), row.names = FALSE)
cat(sprintf("\n%d of %d estimates lie within 2 standard errors of the truth.\n",
            sum(abs(tab$z) < 2), nrow(tab)))

# The plot: data, fitted model and residuals side by side.  Without X11
# the PNG device needs the cairo back end.
if (capabilities("X11")) {
  grDevices::png(out, width = 1500, height = 520, pointsize = 20)
} else {
  grDevices::png(out, width = 1500, height = 520, pointsize = 20, type = "cairo")
}
plot(fit)
invisible(grDevices::dev.off())
cat(sprintf("Wrote the plot of data, fitted model and residuals to %s\n", out))
