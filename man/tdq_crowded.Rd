\name{tdq_crowded}
\alias{tdq_crowded}
\title{Synthetic Crowded Images: Many Overlapping Regions}
\description{
  Repeated images of \code{k} wide regions placed at random so that they
  overlap, with correlated noise: the hard case for starting values and
  for the fit, with the truth known.
}
\usage{
tdq_crowded(dimx = 512, dimy = dimx, k = 10, trials = 20,
            spread = c(16, 40), height = c(2, 6), rho = 0.5, sd = 1, corr = 1,
            seed = 1)
}
\arguments{
  \item{dimx, dimy}{the grid.}
  \item{k}{the number of regions.}
  \item{trials}{the number of images.}
  \item{spread}{the range from which the spreads \code{sx} and \code{sy}
    are drawn (uniformly), in grid units.}
  \item{height}{the range of the regions' peak heights, in units of
    \code{sd}.}
  \item{rho}{the correlations are drawn from \code{(-rho, rho)}.}
  \item{sd, corr}{the noise, as in \code{\link{tdq_synthetic}}.}
  \item{seed}{the seed of the whole draw (regions and noise); the
    session's random stream is left as it was.}
}
\details{
  Centres are drawn uniformly, one and a half times the largest spread
  away from the grid's edges, and drawn again while a centre is closer to
  an earlier one than the larger spread of the two: the regions'
  half-maximum ellipses may touch and cross, but no two regions sit on
  top of each other.  Correlations are drawn from \code{(-rho, rho)}, and
  each amplitude is the volume that gives the region its peak height.  The
  default is a 512 by 512 grid with 10 regions of spreads 16 to 40, the
  case on which the fit's speed is measured (it gives the same data bit for
  bit as it always has).  Fields of many small regions at a fixed density,
  such as star fields or microscopy spots, come from \code{k} and a grid
  of about 2,600 points per region with \code{spread = c(1.5, 4)},
  \code{height = c(3, 10)} and \code{rho = 0.4}: the crowded-field
  benchmark's data.
}
\value{As for \code{\link{tdq_synthetic}}: a list with \code{trials},
  \code{regions}, \code{truth} and \code{weights}.}
\seealso{\code{\link{tdq_synthetic}}, \code{\link{tdq_fit}}}
\examples{
cr <- tdq_crowded(128, k = 5, spread = c(4, 10), trials = 5)
cr$regions
# 40 small regions at one per 2,600 points
field <- tdq_crowded(322, k = 40, spread = c(1.5, 4), height = c(3, 10), rho = 0.4, trials = 3)
nrow(field$regions)
}
