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
            seed = 1, separation = 1, shape = c("elliptical", "circular"))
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
  \item{separation}{the least distance between two centres, in units of
    the larger spread of the two (the larger of \code{sx} and \code{sy} of
    either region); \code{0} places the centres independently, so that
    some regions blend.}
  \item{shape}{\code{"elliptical"} (spreads and correlation drawn for each
    region) or \code{"circular"} (\code{sy} equal to \code{sx} and
    \code{rho} 0).}
}
\details{
  Centres are drawn uniformly, one and a half times the largest spread
  away from the grid's edges, and drawn again while a centre is closer to
  an earlier one than \code{separation} times the larger spread of the
  two.  With the default of 1 the regions' half-maximum ellipses may touch
  and cross, but no two regions sit on top of each other; with
  \code{separation = 0} the centres are independent and uniform, and
  pairs closer than about one spread blend into a single bump that the data
  may not separate.  Circular regions take the same random draws as
  elliptical ones (only \code{sy} and \code{rho} are replaced), so the two
  shapes share their heights and noise.  Correlations are drawn from \code{(-rho, rho)}, and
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
# circular regions placed independently: some pairs blend
blend <- tdq_crowded(200, k = 20, spread = c(1.5, 4), trials = 3, separation = 0,
                     shape = "circular")
}
