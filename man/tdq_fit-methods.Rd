\name{tdq_fit-methods}
\alias{tdq_fit-methods}
\alias{print.tdq_fit}
\alias{summary.tdq_fit}
\alias{print.summary.tdq_fit}
\alias{coef.tdq_fit}
\alias{vcov.tdq_fit}
\alias{tdq_bread}
\alias{tdq_meat_matrix}
\alias{estfun.tdq_fit}
\alias{bread.tdq_fit}
\alias{fitted.tdq_fit}
\alias{residuals.tdq_fit}
\alias{weights.tdq_fit}
\alias{plot.tdq_fit}
\alias{confint.tdq_fit}
\alias{logLik.tdq_fit}
\alias{nobs.tdq_fit}
\alias{predict.tdq_fit}
\alias{update.tdq_fit}
\alias{tidy.tdq_fit}
\alias{augment.tdq_fit}
\alias{glance.tdq_fit}
\title{Methods for Fitted Region Models}
\description{
  Print, summarise, extract from, predict from, update and plot a fit
  made by \code{\link{tdq_fit}}; its confidence intervals, likelihood and
  information criteria; the parts of its sandwich, also as the
  \pkg{sandwich} package's \code{estfun} and \code{bread} take them; and
  its tables in the form of the \pkg{generics} package's \code{tidy} and
  \code{glance} (which \pkg{broom} uses).
}
\usage{
\method{print}{tdq_fit}(x, digits = 4, ...)
\method{summary}{tdq_fit}(object, level = 0.95, units = c("grid", "world"), ...)
\method{print}{summary.tdq_fit}(x, digits = 4, ...)
\method{coef}{tdq_fit}(object, ...)
\method{vcov}{tdq_fit}(object, ...)
tdq_bread(fit)
tdq_meat_matrix(fit)
\method{estfun}{tdq_fit}(x, ...)
\method{bread}{tdq_fit}(x, ...)
\method{fitted}{tdq_fit}(object, ...)
\method{residuals}{tdq_fit}(object, reader = NULL, ...)
\method{weights}{tdq_fit}(object, ...)
\method{confint}{tdq_fit}(object, parm, level = 0.95, ...)
\method{logLik}{tdq_fit}(object, ...)
\method{nobs}{tdq_fit}(object, ...)
\method{predict}{tdq_fit}(object, newdata = NULL, se.fit = FALSE, ...)
\method{update}{tdq_fit}(object, ..., evaluate = TRUE)
\method{augment}{tdq_fit}(x, newdata = NULL, se_fit = FALSE, reader = NULL, ...)
\method{tidy}{tdq_fit}(x, conf.int = TRUE, conf.level = 0.95,
  units = c("grid", "world"), ...)
\method{glance}{tdq_fit}(x, ...)
\method{plot}{tdq_fit}(x, col = grDevices::hcl.colors(64, "viridis"),
     rescol = grDevices::hcl.colors(64, "Blue-Red 3"),
     ellipses = TRUE, level = 0.95, main = NULL,
     stretch = c("linear", "asinh"), zlim = NULL, units = c("grid", "world"),
     reader = NULL, ...)
}
\arguments{
  \item{x, object, fit}{a fit from \code{\link{tdq_fit}} (or its summary).}
  \item{digits}{significant digits to print, a whole number from 1 to 22.}
  \item{level, conf.level}{the confidence level of the intervals (and of
    the centres' confidence ellipses in \code{plot}).}
  \item{parm}{the parameters whose intervals to give: names such as
    \code{"amp.2"} or positions in \code{coef(object)}; all by default.}
  \item{se.fit}{\code{TRUE} to add the pointwise standard errors of the
    fitted model.}
  \item{evaluate}{\code{FALSE} to return the updated call instead of
    evaluating it.}
  \item{newdata}{\code{NULL} (the fit's own grid), or points at which to
    predict the model: a data frame with columns \code{x} and \code{y},
    or a matrix of two columns, in grid units (see \sQuote{Predictions}).}
  \item{se_fit}{for \code{augment}, \code{TRUE} to add the column
    \code{.se.fit}, the standard error of \code{.fitted}.}
  \item{stretch}{how \code{plot} maps the data and the model to the
    colours: \code{"linear"} (the default), or \code{"asinh"}, linear
    near the lower limit and logarithmic above it, which keeps a faint
    source visible beside a bright one.}
  \item{zlim}{\code{NULL} (the default: the 0.2 and 99.8 per cent
    quantiles of the data and the model at the points the fit used, so
    that a hot pixel or a cosmic ray does not set the scale), or two
    numbers, the colour limits of the data and model panels.  Values
    beyond the limits take the end colours.  The residual panel has its
    own limits, symmetric about 0 (the 99.8 per cent quantile of the
    absolute residuals).}
  \item{units}{\code{"grid"} (the default): the parameters as fitted;
    \code{"world"}: each region's centre in the world coordinates of the
    trials' file (a NIfTI slice's \code{x}, \code{y}, \code{z} in mm,
    a FITS image's \code{ra}, \code{dec} in degrees or its linear axes,
    a TIFF's \code{x}, \code{y} in its calibrated unit), \code{sx} and
    \code{sy} times the world length of one grid step along x and y
    (arcseconds on the sky), \code{rho} and \code{amp} as fitted, with
    standard errors through the map's Jacobian at the estimate (the delta
    method; exact for linear maps).  \code{tidy} adds a column
    \code{unit}.  Refused, naming why, for trials without a map (see
    \code{\link{tdq_read_trials}}).  For \code{plot}, the axes in world
    coordinates: an axis along which one world coordinate alone changes
    is labelled in it (mm, microns, a FITS linear axis), an oblique or
    projected one by the world distance along it (from FITS's reference
    pixel, in arcseconds on the sky); pixels keep their world aspect.}
  \item{conf.int}{\code{TRUE} for the columns \code{conf.low} and
    \code{conf.high}.}
  \item{col, rescol}{colours for the data and model panels, and for the
    residual panel (centred on zero).}
  \item{ellipses}{\code{TRUE} to draw, over the data, each region's
    half-maximum ellipse (white) and the confidence ellipse of its centre
    (red).}
  \item{main}{one title for all three panels or one for each (data,
    model, residuals).}
  \item{reader}{for the slim fit of a study's dataset read from a file by
    a reader of yours, that reader (\code{study$reader}), which the fit
    does not keep; \code{NULL} to use the reader that the fit's call
    names, where it is found.  Ignored for other fits.}
  \item{...}{for \code{update}, the arguments of \code{\link{tdq_fit}} to
    change; for \code{plot}, arguments passed to
    \code{\link[graphics]{image}} (they take precedence over the panels'
    own \code{xlab}, \code{zlim} and so on); for \code{predict}, none; otherwise ignored.}
}
\details{
  \strong{Standard errors and intervals.}  The standard errors are the
  sandwich's: they come from the spread of the trials about the fit, and
  stay right when the weights are not the true variances and when the
  noise is correlated between neighbouring points, as it is in images.
  The middle term of the sandwich is a sum of \eqn{T} score outer products
  (\eqn{T} the number of trials) that sum to zero at the optimum, so it is
  estimated on \eqn{T - 1} degrees of freedom: the intervals of
  \code{summary}, \code{confint} and \code{tidy} are
  \eqn{\hat\theta \pm t_{1 - \alpha/2, T - 1} \cdot SE}.  With few trials
  the middle term is itself uncertain and the normal quantile gives
  intervals that cover the truth less often than their level says; the
  \eqn{t} quantile accounts for that.  Over 200 simulated datasets (a 32 by
  32 grid, three regions, correlated noise) nominal 95 per cent intervals
  covered 86.6 per cent of the 18 true parameters with the normal quantile
  and 94.4 per cent with \eqn{t} at \eqn{T = 5}; at \eqn{T = 20}, 93.0
  and 94.4 per cent.  A fixed parameter has
  standard error 0 and an interval of width 0.

  \strong{One image.}  A fit of a single image has no trials to form a
  sandwich from: its standard errors are model-based,
  \eqn{\hat\sigma^2 B^{-1}} with \eqn{\hat\sigma^2 = S / (n - p)}, as
  \code{\link[stats]{nls}} gives them, and assume independent noise with
  variances proportional to the weights.  Its intervals use the
  \eqn{t} quantile on \eqn{n - p} degrees of freedom.  \code{print},
  \code{summary}, \code{tidy} and \code{glance} say which standard
  errors a fit has (\code{se_type}, \code{"sandwich"} or
  \code{"model"}).  It has no middle term and no trial scores:
  \code{tdq_meat_matrix} and \code{estfun} are errors that say so, and
  \code{TIC} is \code{NA}.

  \strong{Rank.}  For the same reason the covariance has rank at most
  \eqn{T - 1}; whenever there are more free parameters than that it is
  singular (at \eqn{T = 2} every parameter is perfectly correlated with
  every other).  Single standard errors and intervals remain usable,
  statements about several parameters jointly do not.  \code{summary}
  states the covariance's numerical rank, and \code{plot} checks the
  \eqn{2 \times 2}{2 by 2} block of every centre before it draws its
  confidence ellipse, and says which it could not draw.

  \strong{Likelihood.}  \code{logLik} is the working likelihood of the
  averaged image, \eqn{\bar y \sim N(f(\theta), W / T)} independently at
  the \eqn{n} grid points used (those left out are no observations),
  \eqn{-2 \log L = T S(\hat\theta) + n \log 2\pi
  + \sum_p \log(w_p / T)}{-2 log L = T S + n log(2 pi) + sum log(w / T)}
  with \eqn{S} the weighted sum of squares; its degrees of freedom are
  the free parameters.  So \code{nobs} is \eqn{n}, the number of grid
  points used, and \code{BIC} uses \eqn{\log n}.  This likelihood serves to
  compare fits of the same data (its constant is the same for every
  number of regions); it takes the points as independent with variances
  \eqn{W / T}, which correlated noise breaks, and that is why the
  standard errors come from the sandwich and not from its curvature, and
  why \code{\link{tdq_select}} chooses the number of regions by held-out
  trials (or by the Takeuchi criterion) rather than by \code{AIC} or
  \code{BIC}.

  Of a single image the weights give only relative variances, and
  \code{logLik} is the profile likelihood, the noise level estimated as
  \eqn{\hat\sigma^2 = S / n}: \eqn{-2 \log L = n (\log 2\pi + 1 +
  \log(S / n)) + \sum_p \log w_p}{-2 log L = n (log(2 pi) + 1 + log(S /
  n)) + sum log w}, as \code{logLik} of \code{\link[stats]{nls}} has it,
  with the noise level counted as one parameter more; \code{AIC} and
  \code{BIC} follow from it.

  \strong{Predictions.}  \code{predict} gives the fitted model on the
  grid; with \code{se.fit = TRUE} also its pointwise standard errors by
  the delta method, the square roots of the diagonal of
  \eqn{G \Sigma G^\top}{G V G'} (\eqn{G} the model's gradient,
  \eqn{\Sigma}{V} the sandwich covariance), from the gradient on the
  regions' windows and the covariance's factor, without an
  \eqn{n \times n}{n by n} or \eqn{n \times n_p}{n by np} matrix; outside
  every window (where each region is below \eqn{10^{-17}} of its peak)
  the standard error is 0.

  At \code{newdata}, a point of the grid gets its fitted value, the same
  bits as \code{fitted()}; any other point the model as the library
  defines it (with its constant 6.283186 for \eqn{2\pi}{2 pi}), computed
  by the library itself on a grid of one point with the regions shifted
  to it, and with \code{se.fit = TRUE} its standard error from the
  library's gradient there.  The value is then a vector, or with
  \code{se.fit} a list of \code{fit}, \code{se.fit} and \code{df}.

  \strong{Per point.}  \code{augment} (of the \pkg{generics} package,
  which \pkg{broom} uses) gives one row per grid point: \code{x},
  \code{y}, \code{data} (the average of the trials), \code{.fitted},
  \code{.resid}, \code{.weight} and \code{.used} (\code{FALSE} where
  the fit left the point out); with \code{newdata}, those rows with
  \code{.fitted} (and \code{.se.fit}) added.

  \strong{The sandwich's parts.}  \code{tdq_bread} and
  \code{tdq_meat_matrix} give this fit's \eqn{B = G^T W^{-1} G} and
  middle term \eqn{M} as \eqn{n_p} by \eqn{n_p} matrices in the data's
  units, so that \code{vcov} is \eqn{B^{-1} M B^{-1}} over the free
  parameters.  A fit of many regions holds \eqn{B} in blocks and, on the
  route \code{"scores"}, \eqn{M} as the trials' scores, so both are
  formed on request: at a thousand regions each is 288 MB.

  \strong{The sandwich package.}  A fit has methods for the generics
  \code{estfun} and \code{bread} of the \pkg{sandwich} package
  (registered when that package is loaded; tdqS4 does not need it), with
  the \eqn{T} trials as the observations.  \code{estfun} is the
  \eqn{T} by \eqn{n_p} matrix of the trials' scores
  \eqn{u_t = G^T W^{-1} (y_t - f)}{u_t = G' W^-1 (y_t - f)} in the data's
  units, 0 in the columns of fixed parameters; every fit of two or more
  trials keeps them (\eqn{n_p T} numbers, on every route and in the slim
  fits of a study), so no data are read again.  \code{bread} is, by that
  package's convention, the inverse of the mean derivative of the trials'
  estimating functions, \eqn{B^{-1}} over the free parameters: 0 in the
  rows and columns of fixed parameters, \code{NA} in those of the
  parameters that the data do not determine (where \code{vcov} has
  \code{NA}), and \code{NA} in all the free ones where \eqn{B} is
  singular even without them.  Its \code{sandwich(fit)} is then
  \eqn{(T - 1) / T} times \code{vcov(fit)} (its meat divides by
  \eqn{T}, the fit's by \eqn{T - 1}), and
  \code{vcovCL(fit, cluster = seq_len(fit$ntrials), type = "HC0",
  cadjust = TRUE)} is \code{vcov(fit)}, to rounding.  Where some
  parameter is undetermined, products of these parts are \code{NA}
  throughout, while \code{vcov} keeps the covariance of the determined
  ones.  A fit of one image has no trial scores.

  \code{weights} gives the weights as \code{\link{tdq_fit}} took them,
  variances, as a \code{dimx} by \code{dimy} matrix (\code{Inf} at the
  points left out); unlike \code{\link[stats]{nls}}'s they divide the
  squared residuals.  A slim fit of a study finds a matrix of weights
  again where its call names it, checked as its data are.

  \strong{Update.}  \code{update} evaluates the fit's call again with the
  arguments given changed, where \code{update} is called, as for any R
  model.  A new \code{k} drops the old \code{start} (which has the old
  number of regions) unless a new one is given.  A fit chosen by
  \code{\link{tdq_select}} records the start it came from, and a fit of
  \code{\link{tdq_fit_many}} its dataset of the study's \code{data}, so
  both refit with \code{update}.

  \strong{Plot.}  The half-maximum ellipse of a region is the contour
  where its density is half its peak; the centre's confidence ellipse at
  \code{level} is the joint region of \code{x0} and \code{y0}, with radius
  \eqn{\sqrt{2 F_{level}(2, T - 1)}}{sqrt(2 F(level; 2, T - 1))} in its
  covariance's metric.  With many trials it is often smaller than a grid
  cell.
}
\value{
  \code{print} prints one line per region with each estimate and its
  standard error in parentheses, and flags regions whose amplitude
  interval contains 0 (the data do not tell them from no region: too many
  regions?).  \code{summary} returns a table of estimates, standard errors
  and confidence intervals, with the covariance's rank.
  \code{coef} gives the estimates as a named parameter vector
  (\code{x0.1, ..., amp.k}), \code{vcov} their sandwich (or, for one
  image, model-based) covariance matrix, \code{tdq_bread} and
  \code{tdq_meat_matrix} its two parts, \code{estfun} a \eqn{T} by
  \eqn{n_p} matrix and \code{bread} an \eqn{n_p} by \eqn{n_p} one,
  \code{fitted}, \code{residuals} and \code{weights} the fitted model, the
  average of the trials less it and the weights, as \code{dimx} by
  \code{dimy} matrices.
  On the slim fits of a study (\code{\link{tdq_fit_many}}), which do not
  keep these arrays, \code{fitted} computes the model again from the
  estimates, and \code{residuals} and \code{plot} read the dataset again
  (its file, or the study's data where the method is called), checked
  against the hash of what was fitted; data missing or changed are an
  error of class \code{"tdq_data_error"} naming the dataset.
  \code{confint} a matrix of lower and upper limits, one row per
  parameter.  \code{logLik} an object of class \code{"logLik"} (so
  \code{AIC} and \code{BIC} work), \code{nobs} the number of grid points
  used.
  \code{predict} the fitted model, or with \code{se.fit = TRUE} a list of
  \code{fit}, \code{se.fit} (matrices on the grid) and \code{df}.
  \code{update} the new fit (or its call).
  \code{tidy} a data frame with one row per parameter: \code{region},
  \code{term} (\code{x0}, \code{y0}, \code{sx}, \code{sy}, \code{rho},
  \code{amp}; and a background's \code{b0}, \code{bx}, \code{by}, whose
  \code{region} is \code{NA}), \code{estimate}, \code{std.error}, \code{conf.low},
  \code{conf.high}, \code{se_type}; \code{glance} a one-row data frame:
  \code{nobs}, \code{ntrials}, \code{regions}, \code{npar} (the
  likelihood's parameters: the free ones, and for one image the noise
  level), \code{rank}, \code{df} (\eqn{T - 1}, or \eqn{n - p} for one
  image), \code{ssq}, \code{logLik}, \code{AIC}, \code{BIC},
  \code{TIC}, \code{converged}, \code{sandwich}, \code{se_type}.
  \code{plot} draws the average of the trials (with the ellipses), the
  fitted model (with the region centres marked) and the residuals side by
  side as images on the grid, each with a colour bar in the data's
  units.  The half-maximum ellipses are white and the centres'
  confidence ellipses orange, each over a dark halo that shows on any
  palette; points the fit left out are grey; a grid read from a TIFF is
  drawn with y down the screen, as Fiji shows it.
}
\seealso{\code{\link{tdq_select}} to choose the number of regions,
  \code{\link{tdq_derived}} for peak heights, widths and orientations,
  \code{\link{tdqS4-deprecated}} for \code{bread} and \code{meat} of
  earlier versions.}
\examples{
truth <- data.frame(x0 = 12, y0 = 9, sx = 3, sy = 2, rho = 0.2, amp = 200)
sim <- tdq_synthetic(dimx = 24, dimy = 20, regions = truth, trials = 10)
fit <- tdq_fit(sim$trials, k = 1, weights = sim$weights)
print(fit)
summary(fit, level = 0.9)
coef(fit)
confint(fit, c("x0.1", "amp.1"))
c(logLik = logLik(fit), AIC = AIC(fit), BIC = BIC(fit), n = nobs(fit))
tidy(fit)
glance(fit)
p <- predict(fit, se.fit = TRUE)
range(p$se.fit)
plot(fit, main = "one region")
# The sandwich package's tools, with the trials as observations.
if (requireNamespace("sandwich", quietly = TRUE)) {
  all.equal(sandwich::vcovCL(fit, cluster = seq_len(fit$ntrials), type = "HC0",
                             cadjust = TRUE), vcov(fit))
}
}
