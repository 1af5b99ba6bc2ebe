\name{tdq_synthetic}
\alias{tdq_synthetic}
\alias{tdq_demo_regions}
\title{Synthetic Trials with a Known Truth}
\description{
  Makes repeated noisy images of a known region model, the data of the
  package's demonstration and tests.
}
\usage{
tdq_synthetic(dimx = 64, dimy = 64, regions = tdq_demo_regions(),
              trials = 20, sd = 1, corr = 1, seed = 1)
tdq_demo_regions()
}
\arguments{
  \item{dimx, dimy}{the grid size.}
  \item{regions}{the true regions (see \code{\link{tdq_theta}}).}
  \item{trials}{the number of trials.}
  \item{sd}{the noise standard deviation: one positive number, or a
    positive \code{dimx} by \code{dimy} matrix.}
  \item{corr}{the spread, in grid units, of the Gaussian kernel that
    smooths white noise into spatially correlated noise; 0 for
    independent noise.}
  \item{seed}{a whole number: the noise comes from R's default generators
    started with \code{\link{set.seed}(seed)}, whatever generator the
    session uses, and the session's random stream is left exactly as it
    was.  \code{NULL} draws from the session's stream as it stands (and
    moves it on).}
}
\details{
  Each trial is the model of \code{regions} on the grid plus its own
  noise.  The noise is white Gaussian noise smoothed along x and y with a
  kernel of spread \code{corr}, rescaled so that its standard deviation
  is exactly \code{sd} at every point, edges included.  Neighbouring
  points therefore share noise: weights alone (the pointwise variances)
  do not describe it, and standard errors that assumed independent
  points would be too small, which is what the sandwich of
  \code{\link{tdq_fit}} corrects.  The smoothing is separable and
  banded (weights below \eqn{2^{-64}}{2^-64} of the centre weight are
  left out, which changes no value beyond rounding), so the time to make
  the trials grows in proportion to the number of grid points.

  \code{tdq_demo_regions()} gives the three regions of the
  demonstration on the default 64 by 64 grid.
}
\value{
  A list of
  \item{trials}{a \code{dimx} by \code{dimy} by \code{trials} array.}
  \item{regions}{the true regions as a data frame.}
  \item{truth}{the true model, a \code{dimx} by \code{dimy} matrix.}
  \item{weights}{the noise variance \code{sd^2} at every point, a
    \code{dimx} by \code{dimy} matrix, ready for \code{tdq_fit}.}
}
\seealso{\code{\link{tdq_fit}}}
\examples{
tdq_demo_regions()
sim <- tdq_synthetic(dimx = 32, dimy = 32,
                     regions = data.frame(x0 = 16, y0 = 16, sx = 3, sy = 2,
                                          rho = 0.5, amp = 100),
                     trials = 4, seed = 42)
dim(sim$trials)
image(sim$trials[, , 1])
}
