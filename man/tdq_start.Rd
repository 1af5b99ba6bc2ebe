\name{tdq_start}
\alias{tdq_start}
\title{Starting Values: Regions Found in a Smoothed Image, Each on Its Own Part of the Grid}
\description{
  Finds \code{k} regions to start a fit from: the peaks of the smoothed
  image that stand above the noise, found in one pass and each measured
  on what the brighter ones leave, and (by default) refined by adding
  regions where a fit of the ones before leaves the most.  Every step
  works on the regions' own parts of the grid, so the work per region does
  not grow with \code{k}.
}
\usage{
tdq_start(data, k, smooth = 1.5, weights = 1, method = c("fit", "peaks"),
          noise = NULL, sign = c("positive", "both"), mask = NULL)
}
\arguments{
  \item{data}{a numeric \code{dimx} by \code{dimy} matrix, for example the
    average of the trials; or the path of a file of trials (see
    \code{\link{tdq_read_trials}}), whose average is taken.  \code{NA},
    \code{NaN} and \code{Inf} mark points without data, which count for
    nothing.}
  \item{k}{the number of regions.}
  \item{smooth}{the spread (in grid units) of the Gaussian kernel that
    smooths the image first; 0 for none.}
  \item{weights}{the variance of every point, as in
    \code{\link{tdq_fit}}: the fits weigh each point by it, and a point
    whose variance is far above the median one (a hot pixel given a huge
    variance) counts for next to nothing in the smoothing, whatever its
    value; \code{Inf} leaves the point out.}
  \item{method}{\code{"fit"} (the default) or \code{"peaks"}, see
    Details.}
  \item{noise}{the standard deviation of the noise of \code{data}: one
    number, or a \code{dimx} by \code{dimy} matrix of them.
    \code{\link{tdq_fit}} gives the standard deviation of the average at
    every point, from the spread of the trials about it; such a matrix,
    an estimate that varies from point to point, is smoothed at spread
    \code{max(smooth, 1)} (on means of 2 by 2 blocks of points where the
    grid is 64 points or more a side) to steady the threshold.
    \code{NULL} (the
    default when called alone) estimates it from the image: 1.4826 times
    the median absolute deviation of the image less its smoothing at
    spread 1, scaled so that for white noise it is the noise's standard
    deviation (spatially correlated noise keeps less of itself in this
    high-pass, about as much as the smoothing leaves, which is what the
    threshold below needs).}
  \item{mask}{\code{NULL} or a logical \code{dimx} by \code{dimy}
    matrix, \code{FALSE} at the points left out, as for
    \code{\link{tdq_fit}}: their values are ignored and taken from their
    neighbours.}
  \item{sign}{\code{"positive"} (the default) looks for bumps only;
    \code{"both"} for bumps and dips, a dip giving a region of negative
    amplitude.  \code{\link{tdq_fit}} uses \code{"both"} with
    \code{amp_sign = "any"}.}
}
\details{
  \strong{Peaks.}  The image is smoothed with a Gaussian kernel of spread
  \code{smooth}, each point counting by its weight.  Its local maxima (and
  with \code{sign = "both"} its minima) that stand more than 5
  \code{noise} standard deviations from zero are the peaks it can see;
  since a smoothing never varies more than its noisiest point, noise alone
  makes next to none of them.  They are taken brightest first.  Each
  peak's centre, spreads, correlation and height come from a quadratic
  fitted to the logarithm of the image over the peak's top (the points
  above half its height, as far as the profile falls), where a Gaussian is
  exactly quadratic; a top of fewer than 12 points gives an axis-aligned
  region from the half-maximum widths instead.  That region is subtracted
  on its window (five spreads either side of its centre, beyond which it
  is below 4e-6 of its peak), so a bump on the flank of a brighter region is measured for what is left
  of it, and one that is nothing but that flank is not taken.  Where the
  seen peaks are fewer than \code{k}, the highest points of what is left
  make up the number; where no positive point is left (no negative one
  either, with \code{"both"}), \code{tdq_start} stops with an error.
  With \code{method = "peaks"} each region is then measured again on the
  image less all the others, the kernel's spread is taken off the
  spreads, and the amplitudes are solved against the data region by
  region on their windows.

  \strong{Fit} (the default) starts from these peaks' sizes.  Regions are
  added where the residual of a fit of the ones before stands out
  (smoothed at half the typical spread): every peak of the residual above
  the noise at once, then, while \code{k} is not reached, its highest
  points, one at a time for up to 20 regions and half of what is missing
  at a time beyond.  After each addition the new regions are fitted again
  together with the regions whose boxes (four spreads around the centre)
  overlap theirs, a group of up to 12 overlapping regions as a whole, on
  that part of the grid only, the other regions held where they are: two
  regions closer than their spreads make a single peak, and only the
  residual of a fit shows that they are two.  Then the weakest region is
  offered in exchange for a split of one of the longest along its major
  axis, and kept if the fit improves (in a crowded image, several such
  exchanges, each with the next weakest region).  Wide regions are fitted
  on means of blocks of points (about a third of the smaller spreads
  across), which makes this cheap on large images.  This is what
  \code{\link{tdq_fit}} uses when no \code{start} is given.

  \strong{Cost.}  Every step but the one-pass smoothing and peak search
  (linear in the number of points) works on the windows of a region and
  its neighbours, so at a fixed density of regions the start costs about
  the same per region at \code{k = 1000} as at \code{k = 100} (see the
  crowded-field benchmark in the site's article "Benchmarks").

  The regions are taken to be bumps above a background of zero (or dips,
  with \code{sign = "both"}); \code{tdq_fit} with a \code{background}
  gives it the data less a robust level (their median, or a plane fitted
  robustly).  A flat image is an error.
}
\value{A data frame of \code{k} regions, highest peak first.}
\seealso{\code{\link{tdq_fit}}, \code{\link{tdq_crowded}}}
\examples{
sim <- tdq_synthetic(trials = 5)
avg <- rowMeans(sim$trials, dims = 2)
tdq_start(avg, k = 3)
tdq_start(avg, k = 3, method = "peaks")
sim$regions

# A dip among bumps
dip <- transform(tdq_demo_regions(), amp = c(400, -600, 250))
sd <- tdq_synthetic(regions = dip, trials = 5)
tdq_start(rowMeans(sd$trials, dims = 2), k = 3, sign = "both")
}
