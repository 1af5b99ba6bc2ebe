# Methods for the fit.

coef.tdq_fit <- function(object, ...) object$coefficients

vcov.tdq_fit <- function(object, ...) object$vcov

fitted.tdq_fit <- function(object, ...) object$fitted

residuals.tdq_fit <- function(object, ...) object$residuals

# Estimates beside their standard errors, one row per region.
est_se_table <- function(x, digits) {
  est <- x$regions
  se <- x$se
  num <- function(v) sub("\\.$", "", formatC(v, digits = digits, format = "g", flag = "#"))
  cells <- mapply(function(e, s) sprintf("%s (%s)", num(e), num(s)), est, se, SIMPLIFY = FALSE)
  tab <- as.data.frame(cells, stringsAsFactors = FALSE)
  rownames(tab) <- paste("region", rownames(est))
  tab
}

print.tdq_fit <- function(x, digits = 4, ...) {
  cat(sprintf("tdqS4 fit: %d region%s on a %d by %d grid, average of %d trials\n",
              nrow(x$regions), if (nrow(x$regions) == 1L) "" else "s",
              nrow(x$data), ncol(x$data), x$ntrials))
  cat(sprintf("weighted sum of squares %s; optimiser: %s\n",
              format(signif(x$ssq, digits)), x$optimizer$message))
  cat("estimates (sandwich standard errors):\n")
  print(est_se_table(x, digits), right = TRUE)
  invisible(x)
}

summary.tdq_fit <- function(object, level = 0.95, ...) {
  if (!is.numeric(level) || length(level) != 1L || !(level > 0 && level < 1))
    tdq_stop("level", "a single number between 0 and 1", level)
  est <- coef(object)
  se <- sqrt(pmax(diag(object$vcov), 0))
  q <- stats::qnorm(1 - (1 - level) / 2)
  tab <- cbind(Estimate = est, `Std. Error` = se, lower = est - q * se, upper = est + q * se)
  structure(list(coefficients = tab, level = level, ntrials = object$ntrials,
                 dims = dim(object$data), ssq = object$ssq, sandwich = object$sandwich,
                 optimizer = object$optimizer, at_bound = object$at_bound,
                 call = object$call),
            class = "summary.tdq_fit")
}

print.summary.tdq_fit <- function(x, digits = 4, ...) {
  cat("Call:\n")
  print(x$call)
  cat(sprintf("\nGrid %d by %d, average of %d trials; weighted sum of squares %s\n",
              x$dims[1], x$dims[2], x$ntrials, format(signif(x$ssq, digits))))
  cat(sprintf("Optimiser: %s after %d iterations\n", x$optimizer$message, x$optimizer$iterations))
  cat(sprintf("Standard errors: sandwich, %s\n\n",
              switch(x$sandwich, scores = "middle term from the trials' scores",
                     memory = "residual cross-products in memory",
                     file = "residual cross-products in files on disk")))
  tab <- x$coefficients
  colnames(tab)[3:4] <- sprintf("%s %g%%", c("lower", "upper"), 100 * x$level)
  # Each cell to `digits` significant digits on its own: a column holds
  # centres, correlations and amplitudes of very different sizes.
  cells <- matrix(formatC(tab, digits = digits, format = "g", flag = "#"), nrow(tab),
                  dimnames = dimnames(tab))
  cells[] <- sub("\\.$", "", cells)
  print(cells, quote = FALSE, right = TRUE)
  if (any(x$at_bound))
    cat("\nAt a bound of the search:", paste(names(which(x$at_bound)), collapse = ", "), "\n")
  invisible(x)
}

plot.tdq_fit <- function(x, col = grDevices::hcl.colors(64, "viridis"),
                         rescol = grDevices::hcl.colors(64, "Blue-Red 3"), ...) {
  old <- graphics::par(mfrow = c(1, 3), mar = c(4, 4, 3, 1))
  on.exit(graphics::par(old))
  xs <- seq_len(nrow(x$data))
  ys <- seq_len(ncol(x$data))
  zlim <- range(x$data, x$fitted)
  graphics::image(xs, ys, x$data, zlim = zlim, col = col, xlab = "x", ylab = "y",
                  main = sprintf("data (average of %d trials)", x$ntrials), asp = 1, ...)
  graphics::image(xs, ys, x$fitted, zlim = zlim, col = col, xlab = "x", ylab = "y",
                  main = sprintf("fitted model (%d regions)", nrow(x$regions)), asp = 1, ...)
  graphics::points(x$regions$x0, x$regions$y0, pch = 3, col = "white")
  lim <- max(abs(x$residuals), .Machine$double.xmin)  # a perfect fit still plots
  graphics::image(xs, ys, x$residuals, zlim = c(-lim, lim), col = rescol, xlab = "x", ylab = "y",
                  main = "residuals", asp = 1, ...)
  invisible(x)
}
