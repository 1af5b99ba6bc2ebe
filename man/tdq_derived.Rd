\name{tdq_derived}
\alias{tdq_derived}
\alias{print.tdq_derived}
\title{Peak Heights, Widths and Orientations of Fitted Regions}
\description{
  The quantities usually reported about a region, computed from a fit's
  estimates, with delta-method standard errors and confidence intervals
  from its sandwich covariance.
}
\usage{
tdq_derived(fit, level = 0.95, units = c("grid", "world"))
\method{print}{tdq_derived}(x, digits = 4, ...)
}
\arguments{
  \item{fit}{a fit made by \code{\link{tdq_fit}}.}
  \item{level}{the confidence level of the intervals.}
  \item{units}{\code{"grid"} (the default) or \code{"world"}: the widths
    in the world lengths of the trials' file (see
    \code{\link{tdq_read_trials}}), from the region's covariance in the
    plane of the slice, so that anisotropic and oblique pixels are taken
    into account; the angle is then counted counter-clockwise as the
    file's viewer shows the image (y down the screen for a TIFF).  The
    height stays in the data's units.}
  \item{x}{a table made by \code{tdq_derived}.}
  \item{digits}{significant digits to print, a whole number from 1 to 22.}
  \item{...}{ignored.}
}
\details{
  For a region with spreads \eqn{s_x, s_y}{sx, sy}, correlation
  \eqn{\rho}{rho} and amplitude (volume) \eqn{a}, with
  \eqn{c = 2\sqrt{2 \ln 2}}{c = 2 sqrt(2 ln 2)}:
  \describe{
    \item{\code{height}}{the model's value at the centre,
      \eqn{a / (2\pi s_x s_y \sqrt{1 - \rho^2})}{amp / (2 pi sx sy
      sqrt(1 - rho^2))}, with the constant 6.283186 for \eqn{2\pi} that
      the model itself uses;}
    \item{\code{fwhm_x}, \code{fwhm_y}}{the full widths at half maximum
      of the marginal profiles along x and y, \eqn{c s_x}{c sx} and
      \eqn{c s_y}{c sy};}
    \item{\code{fwhm_major}, \code{fwhm_minor}}{the full widths at half
      maximum along the major and minor axes of the half-maximum
      ellipse, \eqn{c} times the square roots of the eigenvalues of the
      region's covariance matrix;}
    \item{\code{angle}}{the major axis's angle from the x axis,
      counter-clockwise, in degrees in (-90, 90]; \code{NA} for a
      circular region (\eqn{s_x = s_y}{sx = sy}, \eqn{\rho = 0}{rho = 0}),
      which has no major axis.}
  }
  Each standard error is \eqn{\sqrt{g^\top \Sigma g}}{sqrt(g' V g)} with
  \eqn{g} the exact gradient of the quantity with respect to the region's
  parameters and \eqn{\Sigma}{V} the sandwich covariance; the intervals are
  estimate \eqn{\pm}{+-} \eqn{t_{1 - \alpha/2, T - 1}} standard errors, as
  for the parameters themselves (see \code{\link{tdq_fit-methods}}).  The
  angle's interval is on the linear scale and can cross \eqn{\pm 90}{+-90}
  degrees, which is the same axis.
}
\value{
  A data frame of class \code{"tdq_derived"} with one row per region and
  quantity: \code{region}, \code{quantity}, \code{estimate},
  \code{std.error}, \code{conf.low}, \code{conf.high}.  It prints as one
  line per region, each quantity with its standard error in parentheses.
}
\examples{
truth <- data.frame(x0 = c(10, 22), y0 = c(12, 18), sx = c(2, 3), sy = c(3, 2),
                    rho = c(0.4, 0), amp = c(150, 200))
sim <- tdq_synthetic(dimx = 32, dimy = 28, regions = truth, trials = 10, seed = 3)
fit <- tdq_fit(sim$trials, k = 2, weights = sim$weights)
d <- tdq_derived(fit)
d
d[d$quantity == "angle", ]
}
