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
            spread = c(16, 40), height = c(2, 6), sd = 1, corr = 1, seed = 1)
}
\arguments{
  \item{dimx, dimy}{the grid.}
  \item{k}{the number of regions.}
  \item{trials}{the number of images.}
  \item{spread}{the range from which the spreads \code{sx} and \code{sy}
    are drawn (uniformly), in grid units.}
  \item{height}{the range of the regions' peak heights, in units of
    \code{sd}.}
  \item{sd, corr}{the noise, as in \code{\link{tdq_synthetic}}.}
  \item{seed}{the seed of the whole draw (regions and noise); the
    session's random stream is left as it was.}
}
\details{
  Centres are drawn uniformly, one and a half times the largest spread
  away from the grid's edges, and drawn again while a centre is closer to
  an earlier one than the larger spread of the two: the regions'
  half-maximum ellipses may touch and cross, but no two regions sit on
  top of each other.  Correlations are drawn from (-0.5, 0.5), and each
  amplitude is the volume that gives the region its peak height.  The
  default is a 512 by 512 grid with 10 regions of spreads 16 to 40, the
  case on which the fit's speed is measured.
}
\value{As for \code{\link{tdq_synthetic}}: a list with \code{trials},
  \code{regions}, \code{truth} and \code{weights}.}
\seealso{\code{\link{tdq_synthetic}}, \code{\link{tdq_fit}}}
\examples{
cr <- tdq_crowded(128, k = 5, spread = c(4, 10), trials = 5)
cr$regions
}
