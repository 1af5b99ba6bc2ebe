\name{tdq_fit-methods}
\alias{tdq_fit-methods}
\alias{print.tdq_fit}
\alias{summary.tdq_fit}
\alias{print.summary.tdq_fit}
\alias{coef.tdq_fit}
\alias{vcov.tdq_fit}
\alias{fitted.tdq_fit}
\alias{residuals.tdq_fit}
\alias{plot.tdq_fit}
\title{Methods for Fitted Region Models}
\description{
  Print, summarise, extract from and plot a fit made by
  \code{\link{tdq_fit}}.
}
\usage{
\method{print}{tdq_fit}(x, digits = 4, ...)
\method{summary}{tdq_fit}(object, level = 0.95, ...)
\method{print}{summary.tdq_fit}(x, digits = 4, ...)
\method{coef}{tdq_fit}(object, ...)
\method{vcov}{tdq_fit}(object, ...)
\method{fitted}{tdq_fit}(object, ...)
\method{residuals}{tdq_fit}(object, ...)
\method{plot}{tdq_fit}(x, col = grDevices::hcl.colors(64, "viridis"),
     rescol = grDevices::hcl.colors(64, "Blue-Red 3"), ...)
}
\arguments{
  \item{x, object}{a fit from \code{\link{tdq_fit}} (or its summary).}
  \item{digits}{significant digits to print.}
  \item{level}{the confidence level of the intervals in the summary.}
  \item{col, rescol}{colours for the data and model panels, and for the
    residual panel (centred on zero).}
  \item{...}{further arguments: for \code{plot}, passed to
    \code{\link[graphics]{image}}; otherwise ignored.}
}
\value{
  \code{print} prints one line per region with each estimate and its
  standard error in parentheses.  \code{summary} returns a table of
  estimates, standard errors and normal-theory confidence intervals.
  \code{coef} gives the estimates as a named parameter vector
  (\code{x0.1, ..., amp.k}), \code{vcov} their sandwich covariance
  matrix, \code{fitted} and \code{residuals} the fitted model and the
  average of the trials less it, as \code{dimx} by \code{dimy} matrices.
  \code{plot} draws the average of the trials, the fitted model (with
  the region centres marked) and the residuals side by side as images on
  the grid.
}
\examples{
truth <- data.frame(x0 = 12, y0 = 9, sx = 3, sy = 2, rho = 0.2, amp = 200)
sim <- tdq_synthetic(dimx = 24, dimy = 20, regions = truth, trials = 10)
fit <- tdq_fit(sim$trials, k = 1, weights = sim$weights)
print(fit)
summary(fit, level = 0.9)
coef(fit)
sqrt(diag(vcov(fit)))
plot(fit)
}
