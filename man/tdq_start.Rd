\name{tdq_start}
\alias{tdq_start}
\title{Starting Values: Regions Found One at a Time in a Smoothed Image}
\description{
  Finds \code{k} regions to start a fit from: the peaks of the smoothed
  image, each measured on what the ones before it leave, and (by
  default) refined by adding regions one at a time, each where the fit
  of the ones before leaves the most.
}
\usage{
tdq_start(data, k, smooth = 1.5, weights = 1, method = c("fit", "peaks"))
}
\arguments{
  \item{data}{a numeric \code{dimx} by \code{dimy} matrix, for example the
    average of the trials.}
  \item{k}{the number of regions.}
  \item{smooth}{the spread (in grid units) of the Gaussian kernel that
    smooths the image first; 0 for none.}
  \item{weights}{the variance of every point, as in
    \code{\link{tdq_fit}}; used by \code{method = "fit"}.}
  \item{method}{\code{"fit"} (the default) or \code{"peaks"}, see
    Details.}
}
\details{
  \strong{Peaks.}  The highest point of the smoothed image is a region's
  peak.  Its centre, spreads, correlation and height come from a
  quadratic fitted to the logarithm of the image over the peak's top
  (the points above half its height, as far as the profile falls), where
  a Gaussian is exactly quadratic; a top of fewer than 12 points gives an
  axis-aligned region from the half-maximum widths instead.  That region
  is subtracted and the next peak sought on what is left, so a region on
  the flank of a brighter one is measured as itself.  After all
  \code{k}, each region is measured again on the image less all the
  others, the kernel's spread is taken off the spreads, and the
  amplitudes are solved together by least squares against the data.

  \strong{Fit} (the default) starts from these peaks' sizes.  Regions
  are added one at a time, each at the highest peak of the residual of a
  fit of the ones before (smoothed at half the typical spread), and all
  are fitted again after each addition; two regions closer than their
  spreads make a single peak, and only the residual of a fit shows that
  they are two.  Then the weakest region is offered in exchange for a
  split of one of the longest along its major axis, and kept if the fit
  improves.  Wide regions are fitted on means of blocks of points (about
  a third of the smaller spreads across), which makes this cheap on large
  images.  This is what \code{\link{tdq_fit}} uses when no \code{start}
  is given.

  The regions are taken to be bumps above a background of zero; for
  dips, give starting values to \code{\link{tdq_fit}} yourself.  A flat
  image is an error.
}
\value{A data frame of \code{k} regions, highest peak first.}
\seealso{\code{\link{tdq_fit}}, \code{\link{tdq_crowded}}}
\examples{
sim <- tdq_synthetic(trials = 5)
avg <- rowMeans(sim$trials, dims = 2)
tdq_start(avg, k = 3)
tdq_start(avg, k = 3, method = "peaks")
sim$regions
}
