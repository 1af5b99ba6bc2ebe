\name{tdq_select}
\alias{tdq_select}
\alias{print.tdq_select}
\alias{plot.tdq_select}
\title{Choose the Number of Regions}
\description{
  Fits the model with each number of regions in \code{k} and compares the
  fits, by default by how well a fit of some trials predicts the average
  of the others (held-out trials), which stays valid however the noise is
  correlated between the points of an image; the Takeuchi (TIC), Akaike
  (AIC) and Bayesian (BIC) information criteria are shown beside it.
}
\usage{
tdq_select(trials, k = 1:6, criterion = c("heldout", "TIC", "AIC", "BIC"),
           weights = 1, ..., mask = NULL, outliers = c("mask", "keep"),
           folds = 2, progress = NA)
\method{print}{tdq_select}(x, digits = 1, ...)
\method{plot}{tdq_select}(x, which = NULL, ...)
}
\arguments{
  \item{trials}{the trials, as for \code{\link{tdq_fit}}: an array, a
    list of matrices, or the path of a file (see
    \code{\link{tdq_read_trials}}).}
  \item{k}{the numbers of regions to try: distinct whole numbers from 1.}
  \item{criterion}{what chooses: \code{"heldout"} (the default: the
    held-out score), \code{"TIC"}, \code{"AIC"} or \code{"BIC"}.  Of a
    single image (a matrix) \code{"BIC"} by default, or \code{"AIC"}:
    held-out scores and TIC need several trials.}
  \item{weights}{the per-point variances, as for \code{\link{tdq_fit}}.}
  \item{mask, outliers}{the points left out, as for
    \code{\link{tdq_fit}}.  They are found once, on all the trials
    (\code{NA}, \code{NaN} and \code{Inf}, the mask, weights of
    \code{Inf}, and with \code{outliers = "mask"} the outliers across
    trials and stuck pixels), and every fit and held-out score of the
    selection uses the same points, so that one cosmic ray in one fold
    neither chooses \code{k} nor makes the folds' scores incomparable.
    Every start of the selection, that from the smaller fit's residual
    included, takes the weights and these points, and looks for dips too
    where \code{amp_sign = "any"}.}
  \item{...}{for \code{tdq_select}, further named arguments of
    \code{\link{tdq_fit}} (such as \code{sandwich} or \code{control}),
    used for every fit; \code{k}, \code{start} and \code{progress} are set
    by the selection.  With \code{sandwich = "file"} and a \code{dir},
    each fit of the selection writes its residual files in a scratch
    subdirectory of \code{dir}, removed after it, and the chosen fit is
    made once more (the same fit, bit for bit) into \code{dir} itself:
    the files left there are the chosen fit's, and the result's
    \code{dir} and \code{print} say so.  \code{dir} is locked for the
    whole selection.  For \code{plot}, arguments of
    \code{\link[graphics]{plot}} such as \code{main}.}
  \item{folds}{the number of folds the trials are dealt to for the
    held-out score: a whole number from 2 to \eqn{T/2} (so that every
    fold holds at least two trials).  Used only when \code{criterion =
    "heldout"}.}
  \item{progress}{\code{TRUE} shows progress over the fits, one step a
    fit, \code{FALSE} none, \code{NA} (the default) in interactive
    sessions; through \pkg{progressr}, as for \code{\link{tdq_fit}}.}
  \item{x}{a selection made by \code{tdq_select}.}
  \item{digits}{decimals of the criteria in the printout, from 0 to 22.}
  \item{which}{the criteria to draw against \code{k}: one or more of
    \code{"heldout"}, \code{"TIC"}, \code{"AIC"}, \code{"BIC"} among
    those the selection computed; \code{NULL} (the default) for all of
    them, the one that chose first.}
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
  for the chosen fit's, which are given again with their own classes (a
  deprecation stays of class \code{"tdq_deprecated"}).

  \strong{Held-out trials.}  The trials are dealt to the folds in turn
  (trial \eqn{t} to fold \eqn{((t - 1) \bmod F) + 1}{((t - 1) mod F) + 1}
  for \eqn{F} folds): no random numbers, so the same table every run.  For
  each fold \eqn{f}, every \eqn{k} is fitted to the trials of the other
  folds exactly as the selection fits all trials (both starts, each taken
  from those trials alone, since a start from all trials would let the
  held-out trials shape the fit), and scored on the average
  \eqn{\bar y_f}{ybar_f} of fold \eqn{f}'s trials:
  \deqn{\sum_p (\bar y_{f,p} - \hat f_{-f,p})^2 / w_p.}{sum_p (ybar_f,p - fhat_-f,p)^2 / w_p.}
  The held-out score sums the \eqn{F} folds; with more than two folds its
  standard error is \eqn{\sqrt F}{sqrt(F)} times the folds' standard
  deviation.  The smallest score chooses.

  This needs no model of the noise, only that the trials are independent
  repeats of the same scene: the noise may be correlated between the points
  of an image in any way, and a region fitted to a bump of one fold's noise
  finds no such bump in the other fold's average, so it raises the score
  instead of lowering it.  Trials that are not independent break that, as they
  break the sandwich standard errors: a drift, or a disturbance shared by
  neighbouring trials, falls into every fold alike (neighbours go to
  different folds) and is scored as part of the scene.  It costs \eqn{F + 1} fits per \eqn{k}
  instead of one (each of them from both starts); on the demonstration
  data, \code{k = 1:5}, about 2.4 times the time of choosing by TIC.

  TIC's penalty is itself estimated from the trials and varies from
  dataset to dataset as much as the differences it must decide.  On
  datasets of three regions on 32 by 32 points with noise smoothed over 1
  to 2 grid units (20 datasets each), held-out trials picked three in 20
  of 20 at each smoothing with 12 trials (TIC in 11 to 15), and in 17 to
  20 with 4, 6 or 8 trials (TIC in 6 to 12).  Held-out trials need at
  least 4 trials (two folds of two); with 2 or 3, choose by
  \code{criterion = "TIC"}.  With few trials and faint regions TIC can be
  the better guide: the fit of one fold must resolve every region from
  part of the trials, and where it cannot the held-out score picks too
  few.  With the same regions at half their amplitude the two were even
  at 4 trials and held-out trials ahead from 6; at a third of it TIC was
  ahead up to 8 trials, though neither picked three in more than half.
  More folds (up to \eqn{T/2}) give every fit more trials and narrow that
  gap, at the cost of more fits.  A fold fit that fails leaves \code{NA} in the held-out column for that
  \eqn{k}, with the fold's error in \code{messages}.  With any other
  \code{criterion} no fold fit is made and the held-out column is
  \code{NA}.

  \strong{One image.}  A single image has no trials to hold out and no
  spread to estimate TIC's penalty from.  Its fits have model-based
  standard errors, and their \code{AIC} and \code{BIC} come from the
  profile likelihood (the noise variance estimated as \eqn{S / n},
  counted as one parameter more; see \code{\link{logLik.tdq_fit}}), which
  is right for independent noise: \code{BIC} chooses, and the printout
  says so.  Correlated noise (smoothed images) makes every point look
  like independent evidence, and \code{BIC} then adds regions; only
  repeated trials guard against that.

  All three criteria come from the one \code{\link[=logLik.tdq_fit]{logLik}}
  of each fit, the working likelihood of the averaged image, which treats
  the \eqn{n} grid points as independent with variances \eqn{W / T}:
  \deqn{AIC = -2 \log L + 2 p, \quad BIC = -2 \log L + p \log n, \quad
  TIC = -2 \log L + 2\, \mathrm{tr}(T B^{-1} M),}{AIC = -2 log L + 2 p,
  BIC = -2 log L + p log n, TIC = -2 log L + 2 tr(T B^-1 M),}
  with \eqn{p} the free parameters, \eqn{B} and \eqn{M} the fit's bread
  and meat (\code{\link{tdq_bread}}, \code{\link{tdq_meat_matrix}}).  The noise in images is correlated between neighbouring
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
  row per \eqn{k}: \code{k}, \code{npar}, \code{heldout} (the held-out
  score), \code{heldout_se} (its standard error, \code{NA} with two
  folds), \code{logLik}, \code{AIC},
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
  named by \eqn{k}), \code{messages} (each fit's warnings and errors, and
  the errors of its fold fits),
  \code{heldout} (the score of each \eqn{k} on each fold, a matrix),
  \code{folds} (the fold of each trial), both \code{NULL} unless the
  held-out score chose, \code{dir} (the directory holding the chosen
  fit's residual files with \code{sandwich = "file"}, else \code{NULL}) and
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
plot(sel)
sel$fit
}
