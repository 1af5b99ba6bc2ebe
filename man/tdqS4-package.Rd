\name{tdqS4-package}
\alias{tdqS4-package}
\alias{tdqS4}
\docType{package}
\title{Gaussian Region Models on a Grid with Sandwich Standard Errors}
\description{
  Images on a rectangular grid are modelled as a sum of \emph{regions},
  each a bivariate Gaussian blob with a centre, two spreads, a correlation
  and an amplitude.  The package fits such a model to the average of
  repeated images (trials) by weighted least squares and gives standard
  errors from a sandwich estimate whose middle term comes from the spread
  of the trials about the fit: by default from the trials' score vectors,
  which needs no \eqn{n} by \eqn{n} matrix at any grid size, or through
  the library's residual cross-products in memory or in files on disk.
}
\details{
  The main function is \code{\link{tdq_fit}}, with the usual methods
  (\code{\link{tdq_fit-methods}}: \code{summary}, \code{confint},
  \code{predict}, \code{update}, \code{tidy}, \code{glance}, \code{plot},
  ...).  Around it: \code{\link{tdq_start}} for starting values,
  \code{\link{tdq_select}} to choose the number of regions,
  \code{\link{tdq_derived}} for peak heights, widths and orientations with
  standard errors, and \code{\link{tdq_fit_many}} to fit a whole study on
  any \pkg{future} back end.  The functions the fit is built from are
  exported too, each a checked wrapper around one entry point of the
  compiled library:
  \itemize{
    \item the model on a grid, its weighted sum of squares and its
      gradient: \code{\link{tdq_model}}, \code{\link{tdq_ssq}},
      \code{\link{tdq_gradient}};
    \item parameters as a table of regions or a vector:
      \code{\link{tdq_theta}}, \code{\link{tdq_regions}};
    \item outer products of a residual vector: \code{\link{tdq_outer}}
      and its triangular and diagonal forms;
    \item the sandwich middle term in memory: \code{\link{tdq_meat}};
    \item the residual files on disk: \code{\link{tdq_residuals_new}},
      \code{\link{tdq_residuals_add}}, \code{\link{tdq_residuals_done}},
      \code{\link{tdq_residuals_accumulate}},
      \code{\link{tdq_meat_file}}, \code{\link{tdq_residuals_read}};
    \item synthetic data with a known truth: \code{\link{tdq_synthetic}},
      \code{\link{tdq_crowded}}.
  }
  The compiled library checks nothing it is given; the R functions check
  every argument (type, length, shape, range, and the 32-bit sizes the
  library can index) and stop with an error of class \code{"tdq_error"}
  that names the argument and what was expected.

  The grid is \code{dimx} by \code{dimy} points with coordinates
  \code{1..dimx} and \code{1..dimy}.  Every per-point quantity is a
  \code{dimx} by \code{dimy} matrix whose element \code{[x, y]} belongs to
  grid point \eqn{(x, y)}.
}
\examples{
truth <- data.frame(x0 = 12, y0 = 9, sx = 3, sy = 2, rho = 0.2, amp = 200)
sim <- tdq_synthetic(dimx = 24, dimy = 20, regions = truth, trials = 10)
fit <- tdq_fit(sim$trials, k = 1, weights = sim$weights)
fit
}
\keyword{package}
