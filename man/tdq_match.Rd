\name{tdq_match}
\alias{tdq_match}
\title{Number a Fit's Regions as a Reference Does}
\description{
  Renumbers the regions of a fit to the nearest rows of a reference
  table, so that region i is the same blob in every fit of a study.
}
\usage{
tdq_match(fit, reference, max_distance = Inf)
}
\arguments{
  \item{fit}{a fit made by \code{\link{tdq_fit}}.}
  \item{reference}{the centres to number by: a table of regions (columns
    \code{x0} and \code{y0}, such as a fit's \code{$regions} or
    \code{tdq_synthetic()$regions}), a fit, or a matrix of two columns.}
  \item{max_distance}{the farthest a region's centre may lie from the
    reference centre it takes, in grid units; \code{Inf} (the default)
    for any distance.}
}
\details{
  \code{tdq_fit} numbers the regions it finds by the heights of their
  peaks, so in a study the same blob can be region 1 of one dataset and
  region 2 of another, and a table of "region 1" mixes them.  A common
  \code{start} (the same table of regions for every dataset, given to
  \code{\link{tdq_fit_many}}) keeps the labels as they are in the start;
  \code{tdq_match} renumbers afterwards.

  Each reference row is used once: the assignment makes as many pairs
  within \code{max_distance} as can be made, and among those has the
  least total distance between centres (an exact Hungarian method).
  Matched regions come first, in the order of the reference's rows;
  regions left unmatched (more regions than rows, or none near enough)
  come last, in their old order.  The estimates, the covariance (or its
  factor), the scores, bread and meat, the start, the bounds and the
  fixed flags are all permuted with the regions; the parameter names
  (\code{x0.1}, \ldots) number the new order.  The model and its fitted
  values do not change.
}
\value{
  The fit, its regions renumbered, with \code{$match}: the reference row
  of each region (\code{NA} for none).  \code{tidy} then has a column
  \code{reference}, and \code{print} shows each region's row.
}
\seealso{
  \code{\link{tdq_fit_many}}, whose \code{match} argument matches every
  fit of a study to one reference.
}
\examples{
sim <- tdq_synthetic(dimx = 24, dimy = 20, regions = data.frame(
  x0 = c(8, 16), y0 = c(7, 13), sx = 2, sy = 2, rho = 0, amp = c(60, 90)),
  trials = 6, sd = 0.5, seed = 1)
fit <- tdq_fit(sim$trials, k = 2)
fit$regions[, 1:2]              # by height: the taller blob first
tdq_match(fit, sim$regions)     # in the order of sim$regions
}
