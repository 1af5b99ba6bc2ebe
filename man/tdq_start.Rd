\name{tdq_start}
\alias{tdq_start}
\title{Starting Values from the Highest Peaks of a Smoothed Image}
\description{
  Finds \code{k} regions to start a fit from: the highest peaks of the
  image after smoothing, with spreads from the peaks' widths.
}
\usage{
tdq_start(data, k, smooth = 1.5)
}
\arguments{
  \item{data}{a numeric \code{dimx} by \code{dimy} matrix, for example the
    average of the trials.}
  \item{k}{the number of regions.}
  \item{smooth}{the spread (in grid units) of the Gaussian kernel that
    smooths the image first; 0 for none.}
}
\details{
  After smoothing, the highest point is a region's centre; its spreads
  come from the half-maximum widths of the peak along x and y, less the
  kernel's spread; its amplitude is the volume of the smoothed peak; its
  correlation is 0.  The peak's neighbourhood (twice its width) is then
  set aside and the next highest point taken, \code{k} times.  The peaks
  are taken to be above a background of zero: for dips, or regions that
  overlap closely, give starting values to \code{\link{tdq_fit}}
  yourself.
}
\value{A data frame of \code{k} regions, highest peak first.}
\seealso{\code{\link{tdq_fit}}}
\examples{
sim <- tdq_synthetic(trials = 5)
tdq_start(rowMeans(sim$trials, dims = 2), k = 3)
sim$regions
}
