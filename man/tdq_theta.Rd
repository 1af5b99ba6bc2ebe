\name{tdq_theta}
\alias{tdq_theta}
\alias{tdq_regions}
\title{Regions and the Parameter Vector}
\description{
  Convert between a table of regions (one row per region) and the flat
  parameter vector \code{theta} that the compiled library works on.
}
\usage{
tdq_theta(regions)
tdq_regions(theta)
}
\arguments{
  \item{regions}{a data frame or numeric matrix with one row per region
    and the columns \code{x0}, \code{y0}, \code{sx}, \code{sy}, \code{rho},
    \code{amp} (in any order; other columns are ignored; an unnamed matrix
    of six columns is taken in this order), or a numeric vector of six
    values per region.}
  \item{theta}{a numeric vector of six values per region, in the order
    \code{x0, y0, sx, sy, rho, amp}.}
}
\details{
  A region is a bivariate Gaussian density scaled by its amplitude:
  \code{x0}, \code{y0} is its centre in grid units (the first grid point
  is \eqn{(1, 1)}; centres need not be whole numbers), \code{sx} and
  \code{sy} its standard deviations along x and y, \code{rho} the
  correlation of x and y, and \code{amp} its volume, the integral of the
  region over the plane.

  \code{tdq_theta} checks the regions: every parameter finite, spreads
  greater than 0 and \eqn{|rho| < 1}.  Regions that break these rules
  would make the library's model NaN at every grid point.
}
\value{
  \code{tdq_theta}: the parameter vector, named \code{x0.1, y0.1, ...,
  amp.1, x0.2, ...} (field and region number).

  \code{tdq_regions}: a data frame with one row per region and the six
  columns above.
}
\seealso{\code{\link{tdq_model}}, \code{\link{tdq_fit}}}
\examples{
regions <- data.frame(x0 = c(5, 12), y0 = c(6, 10), sx = c(2, 1.5),
                      sy = c(1, 2), rho = c(0.3, 0), amp = c(50, 20))
theta <- tdq_theta(regions)
theta
tdq_regions(theta)
}
