\name{tdq_select}
\alias{tdq_select}
\alias{print.tdq_select}
\alias{plot.tdq_select}
\title{Choose the Number of Regions}
\description{
  Fits the model with each number of regions in \code{k} and compares the
  fits by an information criterion, by default the Takeuchi information
  criterion (TIC), which stays valid when the noise is correlated between
  points.
}
\usage{
tdq_select(trials, k = 1:6, criterion = c("TIC", "AIC", "BIC"),
           weights = 1, ..., progress = NA)
\method{print}{tdq_select}(x, digits = 1, ...)
\method{plot}{tdq_select}(x, which = x$criterion, ...)
}
\arguments{
  \item{trials}{the trials, as for \code{\link{tdq_fit}}.}
  \item{k}{the numbers of regions to try: distinct whole numbers from 1.}
  \item{criterion}{the criterion that chooses: \code{"TIC"} (the
    default), \code{"AIC"} or \code{"BIC"}.}
  \item{weights}{the per-point variances, as for \code{\link{tdq_fit}}.}
  \item{...}{for \code{tdq_select}, further named arguments of
    \code{\link{tdq_fit}} (such as \code{sandwich} or \code{control}),
    used for every fit; \code{k}, \code{start} and \code{progress} are set
    by the selection.  For \code{plot}, arguments of
    \code{\link[graphics]{plot}} such as \code{main}.}
  \item{progress}{\code{TRUE} for a progress bar over the fits,
    \code{FALSE} for none, \code{NA} for one in interactive sessions.}
  \item{x}{a selection made by \code{tdq_select}.}
  \item{digits}{decimals of the criteria in the printout, from 0 to 22.}
  \item{which}{the criteria to draw against \code{k}: one or more of
    \code{"TIC"}, \code{"AIC"}, \code{"BIC"}.}
}
\details{
  Each \eqn{k} is fitted twice and the fit with the smaller weighted sum
  of squares kept: once from \code{\link{tdq_start}}'s regions for that
  \eqn{k} (\code{from = "peaks"} in the table), and once from the regions of the fit with the next smaller
  number of regions plus new peaks found in its residual image
  (\code{"smaller fit + peaks"}; so that what the smaller fit resolved is
  kept where regions overlap).  The
  first fit's errors are the caller's; later fits that fail are recorded
  in the table, and the warnings of fits with too many regions (at a
  bound of the search, no convergence) are collected, not shown, except
  for the chosen fit.

  All three criteria come from the one \code{\link[=logLik.tdq_fit]{logLik}}
  of each fit, the working likelihood of the averaged image, which treats
  the \eqn{n} grid points as independent with variances \eqn{W / T}:
  \deqn{AIC = -2 \log L + 2 p, \quad BIC = -2 \log L + p \log n, \quad
  TIC = -2 \log L + 2\, \mathrm{tr}(T B^{-1} M),}{AIC = -2 log L + 2 p,
  BIC = -2 log L + p log n, TIC = -2 log L + 2 tr(T B^-1 M),}
  with \eqn{p} the free parameters, \eqn{B} and \eqn{M} the fit's bread
  and meat.  The noise in images is correlated between neighbouring
  points, so AIC and BIC, which count every point as independent evidence,
  keep adding regions that fit the noise.  TIC's penalty is the trace of
  the sandwich's correction to the likelihood's own covariance, estimated
  from the trials: it equals \eqn{p} in expectation when the noise is
  white with the given variances, and grows as the correlation inflates
  the variance of the estimates.  It is AIC's robust counterpart.  Its
  penalty is itself an estimate from \eqn{T} trials, so on any one dataset
  it can still choose one region too many; compare the chosen fit's
  amplitude intervals (\code{print} flags those that contain 0).
}
\value{
  An object of class \code{"tdq_select"}: a list with \code{table} (one
  row per \eqn{k}: \code{k}, \code{npar}, \code{logLik}, \code{AIC},
  \code{BIC}, \code{TIC}, \code{penalty} (TIC's trace term), \code{ssq},
  \code{rank} (of the covariance), \code{converged} (\code{NA} where no
  fit was made), \code{at_bound}
  (how many parameters ended at a bound of the search, a sign of a region
  too many), \code{from} (which
  start gave the fit kept), \code{warnings} (how many the fit gave) and
  \code{error} (why no fit was made for that \eqn{k}, \code{NA} where one
  was; \code{print} shows it below the table)),
  \code{criterion}, \code{k} (the number chosen), \code{fit} (the chosen
  fit, whose call refits it with \code{update}), \code{fits} (all fits,
  named by \eqn{k}), \code{messages} (each fit's warnings and errors) and
  \code{call}.  \code{plot} draws the criteria against \eqn{k}, the
  minimum of each circled: each criterion less its own minimum, on a log
  scale of 1 plus that difference, so that both the large fall to the right
  number and the small differences among the last few show.
}
\seealso{\code{\link{tdq_fit}}, \code{\link{tdq_fit-methods}}}
\examples{
sim <- tdq_synthetic(dimx = 32, dimy = 32, trials = 12, corr = 1.5, seed = 2,
  regions = data.frame(x0 = c(9, 22, 14), y0 = c(10, 13, 24), sx = c(2, 3, 2.5),
                       sy = c(2.5, 2, 2), rho = c(0.2, -0.3, 0), amp = c(150, 200, 120)))
sel <- tdq_select(sim$trials, k = 1:4, weights = sim$weights, progress = FALSE)
sel
plot(sel, which = c("TIC", "AIC", "BIC"))
sel$fit
}
