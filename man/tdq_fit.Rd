\name{tdq_fit}
\alias{tdq_fit}
\title{Fit Gaussian Regions to Repeated Images, with Sandwich Standard Errors}
\description{
  Fits \code{k} regions to the average of \eqn{T} trials (repeated images
  on the same grid) by weighted least squares, and estimates the
  covariance of the estimates by a sandwich whose middle term comes from
  the trials' residuals.
}
\usage{
tdq_fit(trials, k = NULL, weights = 1, mask = NULL, outliers = c("mask", "keep"),
        start = NULL, fixed = NULL,
        lower = NULL, upper = NULL, amp_sign = c("auto", "positive", "any"),
        background = c("none", "constant", "plane"),
        sandwich = c("scores", "memory", "file"), dir = NULL,
        control = list(), progress = NA)
}
\arguments{
  \item{trials}{the images: a numeric \code{dimx} by \code{dimy} by
    \eqn{T} array, a list of \eqn{T} numeric \code{dimx} by \code{dimy}
    matrices, or one numeric matrix, a single image (\eqn{T = 1}, with
    model-based standard errors: see \sQuote{One image}); or the path of
    a NIfTI, TIFF, FITS or \code{.rds} file (or several), read by
    \code{\link{tdq_read_trials}}, whose pixel size and world map the
    fit keeps (\code{units = "world"} in \code{tidy}, \code{summary}
    and \code{\link{tdq_derived}}).  Data on a level (a camera's offset,
    the sky) need \code{background}: do not subtract one by hand.  \code{NA}, \code{NaN} and \code{Inf} mean \dQuote{no data here}:
    such a point is left out of the fit (see \sQuote{Points left out}).
    An array whose first dimension is below a quarter of each of the
    other two looks trials-first (\eqn{T}, x, y, as from Python) and gets
    a warning of class \code{"tdq_layout_warning"} naming
    \code{aperm(x, c(2, 3, 1))}; muffle it by that class where the grid
    really is that narrow.  A trial that is constant on the points used
    (all zero: a truncated file?) or an exact copy of another (a
    duplicated image?) is refused with an error that names the trials:
    such trials carry no noise, and the standard errors would come out
    near zero.}
  \item{k}{the number of regions; may be left out when \code{start} is
    given.}
  \item{weights}{the variance of every grid point: one positive number,
    or a positive \code{dimx} by \code{dimy} matrix.  Each point's
    squared residual is divided by it.  Only their relative sizes matter:
    the estimates and standard errors do not change when all weights are
    multiplied by the same number.  Any finite positive weights are
    accepted: a huge variance down-weights a point, which is still an
    observation (it counts in \code{nobs}).  \code{Inf} leaves the point
    out, as \code{mask} does; use that (not a weight of
    \code{.Machine$double.xmax}) for pixels that hold no data.}
  \item{mask}{\code{NULL} (every point may be used) or a logical
    \code{dimx} by \code{dimy} matrix, \code{TRUE} where the data are
    used: \code{FALSE} leaves the point out of every trial.}
  \item{outliers}{\code{"mask"} (the default) leaves out the points where
    one trial's value lies far from the other trials', and the points
    that are exactly constant across trials (stuck or dead pixels);
    \code{"keep"} looks for neither.  See \sQuote{Outliers across
    trials}.}
  \item{start}{starting values: a table of regions or a parameter vector
    (see \code{\link{tdq_theta}}), or a fit's coefficients, whose
    background terms (\code{b0}, \code{bx}, \code{by}) then start the
    background.  By default \code{\link{tdq_start}}
    finds \code{k} regions in the average, given the weights and the
    noise level of the average from the spread of the trials, and looking
    for dips as well as bumps under \code{amp_sign = "any"}.}
  \item{fixed}{parameters held at given values: a named numeric vector
    (or list), each name a parameter (\code{c(rho.1 = 0)}) or a field for
    every region (\code{c(rho = 0)}: all regions axis-aligned), or a
    background's term (\code{c(b0 = 100)}: a camera's known offset).  A
    value named for one parameter wins over its field's.  Fixed parameters
    replace the start's values, leave the search, and have rows and
    columns of 0 in \code{vcov} and standard error 0.}
  \item{lower, upper}{bounds, named as for \code{fixed}; \code{-Inf} and
    \code{Inf} allowed.  Spreads must stay above 0 and correlations
    within (-1, 1).  A start you give outside a bound you give is an
    error; the automatic start (\code{start = NULL}) is moved into the
    bounds and the search goes on from there.}
  \item{amp_sign}{\code{"positive"} bounds every amplitude at 0 from
    below (the regions are bumps above the background);
    \code{"any"} lets them take either sign; \code{"auto"}, the default,
    is \code{"positive"} when every start amplitude is positive.}
  \item{background}{a level under the regions, fitted jointly with
    them: \code{"none"} (the default: the regions alone),
    \code{"constant"} (one more parameter, \code{b0}) or \code{"plane"}
    (\eqn{b_0 + b_x (x - \bar x) + b_y (y - \bar y)}, parameters
    \code{b0}, \code{bx}, \code{by}, with \eqn{(\bar x, \bar y)} the
    grid's centre, \code{((dimx + 1) / 2, (dimy + 1) / 2)}).  See
    \sQuote{A background}.}
  \item{sandwich}{the route by which the sandwich's middle term is
    formed; all three estimate the same covariance.  \code{"scores"} (the
    default) forms it from the trials' score vectors; \code{"memory"} and
    \code{"file"} through the library's \eqn{n} by \eqn{n} matrix of
    residual cross-products, kept in memory or in files on disk (see
    \code{\link{tdq_residuals}}).  The two library routes give the same
    result to the last bit; the scores route agrees with them to rounding.
    See \sQuote{Routes} below for what each costs.  A single image has
    no middle term (its standard errors are model-based), so it takes only
    \code{"scores"}, the default; the other routes are refused.  \code{"auto"}, the
    old name of \code{"scores"}, is deprecated: it still selects the
    scores route, with a warning of class \code{"tdq_deprecated"} (a
    \code{"tdq_warning"}) that names \code{"scores"}.}
  \item{dir}{the directory for the residual files of
    \code{sandwich = "file"} (the other routes write none).  By default a
    temporary directory is made and removed afterwards; a directory you
    name keeps the files, in the data's units.  Where the library's
    arithmetic would leave double range in those (data or weights beyond
    about \eqn{10^{150}}, or their reciprocals), the files hold the fit's
    scaled units instead, the residuals and weights divided by powers of
    two, and a warning (class \code{"tdq_warning"}) names both.}
  \item{control}{settings of the search, by name: \code{iter.max}
    (steps, each one gradient evaluation; default 200), \code{eval.max}
    (sums of squares; default 2000) and \code{rel.tol} (default
    \eqn{10^{-12}}, see \sQuote{The estimate}).}
  \item{progress}{\code{TRUE} shows the search's steps (each with its
    sum of squares) and the progress of the file route's accumulation;
    \code{FALSE} shows nothing; \code{NA}, the default, shows them only
    for long runs (more than \eqn{2 \cdot 10^7}{2e7} gradient values a
    step) in interactive sessions.  Progress is signalled through
    \pkg{progressr} and shown by the handlers chosen with
    \code{progressr::handlers()} (a text bar on the standard error where
    none are chosen); inside \code{progressr::with_progress()} or
    \code{progressr::without_progress()}, or with
    \code{progressr::handlers(global = TRUE)}, it is only signalled, for
    them to show or not.}
}
\details{
  \strong{The estimate.}  With \eqn{\bar y} the average of the trials,
  \eqn{f(\theta)} the model and \eqn{W = diag(w)} the weights, the fit
  minimises \eqn{S(\theta) = \sum_p (\bar y_p - f_p(\theta))^2 / w_p}
  by a damped Gauss-Newton (Levenberg-Marquardt) search within bounds.
  Each step evaluates the gradient \eqn{G} of the model once
  (\code{\link{tdq_gradient}}), which gives both the gradient
  \eqn{-2 G^T W^{-1} (\bar y - f)} of \eqn{S} and its Gauss-Newton
  Hessian \eqn{2 G^T W^{-1} G}; trial points that the damping rejects
  cost only a sum of squares.  Along a direction that the data hardly
  determine (two regions sharing one bump) the residuals' second-order
  term makes the curvature of \eqn{S} a fraction of the Gauss-Newton one,
  and plain steps each go that fraction of the way; where a step brought
  clearly more than predicted, the next one corrects the Hessian along the
  last step from the change of the gradient over it (a secant update of
  rank two), which takes such a blend to its optimum in a few steps.  The
  search stops when the decrease that a
  full Gauss-Newton step would still bring is below \code{rel.tol} times
  \eqn{S}, where the score is zero to far below the standard errors.
  \strong{Many regions.}  A region's value and derivatives fall below
  \eqn{10^{-17}} of its peak outside its window, the box about its centre
  where \eqn{Q \le 80} (about nine spreads either side), so with many
  small regions the gradient \eqn{G} is sparse and \eqn{G^T W^{-1} G} is
  block-sparse, with a six by six block for each pair of regions whose
  windows overlap: block diagonal over the connected groups of regions
  whose windows overlap one another.  The search then works on the
  windows: each region's gradient from the library's \code{fderiv} on
  its own window, the blocks of \eqn{G^T W^{-1} G} from the points the
  windows share, the step from a Cholesky factorisation of each group
  on its own (dense for a group of at most 100 regions, small groups
  sharing a block; sparse, with a fill-reducing ordering, CHOLMOD
  through \pkg{Matrix}, for a larger one), and the model and \eqn{S} of
  a trial point from the windows too.  Only a field whose windows join
  into a group of more than 100 regions loads \pkg{Matrix} (and there
  the narrower windows below hold their groups of more than 40 regions
  sparse too: cheaper than dense, once \pkg{Matrix} is needed).  Its steps
  run first on narrower windows, where \eqn{Q \le 30} (outside them a region is below
  \eqn{e^{-15}}, about \eqn{3 \times 10^{-7}}, of its peak), and then,
  from where they stopped, the test of convergence (and any further
  steps) on the full windows: the estimate passes the same test as on
  the full windows alone, \eqn{G} and \eqn{G^T W^{-1} G} for the standard
  errors are the full windows', and on a crowded field the narrower
  windows take about a third of the search's time away.  For at most 24
  regions the same blocks fill one dense matrix and the step is a dense
  solve.  A step then costs about the
  windows' total size, which at a fixed density of regions grows as the
  image does, where the full grid's \eqn{G} costs \eqn{n n_p} and
  \eqn{G^T W^{-1} G} \eqn{n n_p^2 / 2}: the fit's cost grows about
  linearly with the number of regions, not as its cube.  The windows are
  used when there are at least 8 regions and they hold at most a quarter
  of the full gradient (or when \eqn{n n_p} exceeds \eqn{2^{31} - 1},
  the most the library's full-grid gradient indexes); otherwise, with
  few or wide regions, the search runs on the full grid, where it is
  fastest.  The rule depends on the grid and the starting values only,
  never on timings, so a fit takes the same path on every machine; the
  fit records it as \code{path}.  Both reach the same optimum, and the
  fitted model, residuals and \code{ssq} that the fit reports are always
  the library's on the full grid (\code{\link{tdq_model}},
  \code{\link{tdq_ssq}}), to the last bit, without its \eqn{n k}
  work: a region's term is exactly zero once its \eqn{Q} passes 1490
  (its exponential underflows to \eqn{+0}), so each region is evaluated
  by the library on the box where \eqn{Q \le 1500} and the terms are
  added point by point in the library's order; a region for which that
  box cannot be trusted (\eqn{|rho|} beyond 0.995, values out of range)
  is evaluated on the whole grid, and \code{ssq} is one pass of the
  library over every point.

  The number of steps does not grow with \eqn{k} either.  The test of
  convergence is the whole decrement, and in a field of hundreds of
  regions a few (a weak region in the noise, two regions sharing one
  bump) converge long after the rest.  Where the regions still moving (by
  what each alone could still bring, \eqn{g_r^T H_{rr}^{-1} g_r}, beyond
  a quarter of \code{rel.tol} times \eqn{S} in all) are at most one in
  twenty, they are searched on their own, on their windows, with the
  regions whose windows overlap theirs held where they are; the result
  is kept only where the whole \eqn{S} is lower, and the whole search's
  test then decides.  Those steps cost what the few regions cost, and
  \code{iterations} counts only the steps of all the regions.  Such a
  search may do the same for its own regions, but only on a problem
  strictly smaller than its own and at most two levels down, all levels
  sharing the one copy of the data.

  \strong{Memory.}  Before the search the fit estimates the memory that
  the search needs from the start's windows (or, on the dense path, the
  \eqn{n} by \eqn{n_p} gradient) and refuses, with an error that gives
  the estimate and what would reduce it, where the estimate exceeds a
  budget: by default half of the memory this process may use (the smaller
  of its cgroup's memory limit and its address-space limit, \code{ulimit
  -v}, where one is set, else the machine's memory);
  \code{options(tdqS4.memory = bytes)} sets another.  The package's own
  start refits neighbouring regions on the box around them, and a box
  whose dense gradient would exceed the budget is refused in the same
  way.  On the windows a
  region whose window grows past a quarter of the grid and past twice its
  window at the start (a spread running away in a blend) is held: the upper bounds of its spreads become their
  values there, and so for the regions whose windows grew by a quarter
  once the windows together reach what the budget allows.  A warning of
  class \code{"tdq_held"} names the regions and states the bounds, the
  fit's \code{upper} holds them, they are \code{at_bound}, and the held
  regions' standard errors are \code{NA}.  The times and memory of the
  start and the fit with standard errors at a fixed density of regions
  (\code{bench/crowded.R}, one region per 2,600 points, 10 to 3000
  regions) are in the crowded-field benchmark of the site's article
  "Benchmarks".

  Data and weights are first divided by powers of two near their size
  (which is exact), so amplitudes in the millions or data of
  \eqn{10^{-200}} are fitted as well as data near 1: the data by the
  power of two below their largest magnitude, the weights by the one
  that brings the smallest near 1 unless the largest would then leave
  double range.  The results are scaled back by exponents, so that
  neither a factor nor an intermediate leaves double range where the
  result does not.

  The search keeps centres within one grid unit of the grid, spreads
  between 0.1 and the grid size, \eqn{|rho| \le 0.995}, amplitudes at 0
  or above under \code{amp_sign = "positive"}, and the bounds you give;
  an estimate at a bound draws a warning (class \code{"tdq_warning"}), as
  its standard error then means little.  The fit refuses an average that
  is flat, and fails with an error naming the cause where the model, its
  gradient, the sum of squares or the middle term at the estimate is not
  finite.

  \strong{A background.}  Under \code{background = "constant"} or
  \code{"plane"} the model is the regions plus the level, and the
  level's parameters follow the regions' in \code{coef}, \code{vcov},
  \code{confint}, \code{summary} and \code{tidy} (as terms of their own,
  with \code{region} \code{NA}); \code{fitted}, \code{residuals} and
  \code{predict} include it.  Its columns of the gradient are 1,
  \eqn{x - \bar x} and \eqn{y - \bar y} at every point: they join the
  regions' in the bread, the scores and, for the routes \code{"memory"}
  and \code{"file"}, in the \eqn{n} by \eqn{n_p} gradient handed to the
  library.  On the windows the sum of squares still covers every point:
  outside the windows it comes from fixed sums over those points, and
  the background's columns, the bread's last, border its groups: a
  solve factorises the groups as without them and takes the
  background's few parameters through their Schur complement.  The
  starting regions are found on the data less a robust level (their
  median, or a plane fitted with Tukey's biweight), which also starts the
  background; the searches on the few regions still moving hold it
  where it is.  The background's parameters are free and unbounded
  unless \code{fixed}, \code{lower} or \code{upper} name them.  A
  region whose spreads reach the grid's size on both axes is nearly a
  constant beside the background: the fit warns, records it in
  \code{flat_regions}, and gives \code{NA} standard errors for its free
  parameters and the background's.  Without a background, where the
  median residual of the start (of its regions narrower than the grid)
  lies more than 5 noise levels of a single trial from 0, the data
  plainly sit on a level, and the fit warns with class
  \code{"tdq_background_warning"} (a \code{"tdq_warning"}), naming
  \code{background = "constant"}.

  \strong{The standard errors.}  At the optimum
  \eqn{G^T W^{-1} (\bar y - f) = 0}.  Linearising this equation gives
  \deqn{Var(\hat\theta) \approx B^{-1} G^T W^{-1} Cov(\bar y) W^{-1} G B^{-1},
        \quad B = G^T W^{-1} G,}
  which holds whatever the true variances and correlations of the noise
  are: the weights need not be right, and neighbouring points may share
  noise.  \eqn{Cov(\bar y)} is estimated from the trials by
  \deqn{K = \frac{1}{T(T-1)} \sum_t r_t r_t^T, \quad r_t = y_t - f(\hat\theta),}
  each trial's residual cross-product added with scale \eqn{s},
  \eqn{s^2 = T(T-1)}.  Since \eqn{r_t = (y_t - \bar y) + e} with
  \eqn{e = \bar y - f(\hat\theta)}, and \eqn{G^T W^{-1} e = 0}, the
  middle term \eqn{M = G^T W^{-1} K W^{-1} G} (the library's
  \eqn{G^T V G} with \eqn{V_{ji} = K_{ji}/(w_j w_i)}) only sees the
  sample covariance of the trials divided by \eqn{T}: the covariance of
  their average.  The covariance of the estimates is
  \eqn{B^{-1} M B^{-1}} over the free parameters, with \eqn{B}
  equilibrated by its diagonal before it is inverted (its entries scale
  with the squares of the parameters' units).

  \strong{Parameters the data do not determine.}  Two regions that share
  one bump, a region fixed on top of another, or a parameter on which the
  model does not depend leave directions along which the sum of squares
  does not change.  They are found by a scale-free rule: \eqn{B}
  equilibrated to unit diagonal has a Cholesky pivot below
  \eqn{10^{-10}} of its largest (which bounds its smallest eigenvalue
  from above); the direction is taken from the eigenvectors of the
  equilibrated \eqn{B} over the regions around that pivot (on the
  regions' windows, within the pivot's group: in a large group the
  pivot's region and the regions most strongly coupled to it, never the
  whole of \eqn{B}; a background's direction through its Schur
  complement over the groups), and the parameters that
  move along it are undetermined.  The search measures its convergence
  without them, so such a fit converges; their standard errors are
  \code{NA}, with a warning of class \code{"tdq_undetermined"} that names
  them and their regions, and every other parameter keeps its standard
  error, from the covariance of the identified part (\eqn{B} and
  \eqn{M} over the determined parameters, as if the undetermined ones
  were held at their estimates).

  \strong{Routes.}  Writing \eqn{u_t = G^T W^{-1} r_t} for the score of
  trial \eqn{t}, the middle term is also
  \deqn{M = \frac{1}{T(T-1)} \sum_t u_t u_t^T,}
  which needs \eqn{T} vectors of \eqn{n_p} numbers and no \eqn{n} by
  \eqn{n} matrix.  This is the default route, \code{"scores"}: each
  score needs only the points of the regions' windows, and with
  \eqn{U = (u_1, \dots, u_T) / \sqrt{T(T-1)}} the covariance is
  \deqn{B^{-1} M B^{-1} = X X^T, \quad X = B^{-1} U,}
  one factorisation of \eqn{B} (group by group where the search used
  the windows of more than 24 regions) and \eqn{T} solves.  The fit keeps \eqn{X}, \eqn{n_p} by
  \eqn{T}, rather than the \eqn{n_p} by \eqn{n_p} covariance (288 MB at
  a thousand regions), so its size grows as \eqn{n + n_p T}; \code{vcov},
  \code{\link{tdq_bread}} and \code{\link{tdq_meat_matrix}} form the full matrices on
  request, and the standard errors, intervals, \code{predict}, the
  ellipses of \code{plot}, \code{\link{tdq_derived}} and the Takeuchi
  criterion of \code{\link{tdq_select}} are taken from \eqn{X} directly.
  Nothing is written to disk, and grids and numbers of regions of any
  size are served.  The routes \code{"memory"} and
  \code{"file"} form \eqn{K} itself, an \eqn{n} by \eqn{n} matrix, and
  hand it to the library's own middle term; use them when you need that
  exact sum or the residual files.  Their time grows as
  \eqn{T n^2 + n^2 n_p}; \code{"memory"} holds \eqn{8 n^2} bytes
  several times over (2 GiB a copy at 128 by 128 points, and it is
  refused beyond \eqn{n^2 = 2^{31} - 1} elements), \code{"file"} writes
  two files of \eqn{8 n^2} bytes each and reads and writes them once per
  trial (2 GiB each at 128 by 128, 32 GiB each at 256 by 256).  They
  also take the full \eqn{n} by \eqn{n_p} gradient, and are refused with
  an error where it exceeds \eqn{2^{31} - 1} elements.

  \strong{Points left out.}  A point is left out of the fit, in every
  trial, where any trial is \code{NA}, \code{NaN} or \code{Inf} there,
  where \code{mask} is \code{FALSE}, where its weight is \code{Inf}, or
  where the outlier check flags it.  Always of every trial, never of one:
  the average and its sandwich assume every trial at every point used.
  A point left out adds nothing to \eqn{S}, the scores, the start, the
  middle term or its residual files, and is no observation: \code{nobs},
  \code{logLik}, AIC, BIC and TIC count the points used only, and the
  fit's units come from them alone.  The fit's estimates are those of
  the fit without those points: a grid whose edge rows are left out
  gives, from the same start, the estimates of the smaller grid.  The
  fit records the points used as \code{mask}, holds \code{NA} in
  \code{data} and \code{residuals} and \code{Inf} in \code{weights}
  there, and \code{print} and \code{summary} say how many points each
  rule left out.

  \strong{Outliers across trials.}  A cosmic ray or a hot pixel in one
  exposure is a value that the other trials at its point disagree with.
  Its noise level is robust, local and follows the signal: the median
  absolute deviation of the point's trials from their median, averaged
  over its 3 by 3 neighbourhood, times 1.4826 (floored at the data's
  quantisation step, so that integer data are not flagged where that
  deviation rounds to 0).  A point is left out when one of its values
  lies more than \eqn{c(T)} of these levels from its median, with
  \eqn{c(T)} set by simulation so that Gaussian noise flags one value in
  \eqn{5 \cdot 10^7}{5e7} in expectation (fewer than one value in 2.5
  million points by 20 trials), white or smoothed over a grid unit as
  images' noise is (which needs the higher threshold): 18.3 at
  \eqn{T = 5}, 14.0 at 6, 10.0 at 10, 9.0 at 12, 7.6 at 20, 6.6 at 40 and
  6.0 from 100 on (\code{bench/outlier-threshold.R}).  Few trials
  estimate the level loosely, so the threshold is higher there.  With
  fewer than 5 trials an outlier cannot be told from noise: nothing is
  flagged, and the fit says so.  A point exactly constant across all
  trials while its neighbourhood's level is above a few quantisation
  steps (so that the constancy is not chance, as a zero in low counts
  is) is a stuck or dead pixel and is left out the same way.  The
  calibration assumes Gaussian noise; counts of a few per pixel have
  heavier tails, and there \code{outliers = "keep"} with a \code{mask}
  may serve better.

  \strong{One image.}  With a single image \eqn{r_1 = e}, whose score
  \eqn{G^T W^{-1} e} is zero at the optimum: its outer product gives
  \eqn{M = 0}, not an estimate.  One image carries no information about
  its own noise, so its standard errors come from a model of the noise
  instead, the one least squares assumes: independent points with
  variances \eqn{\sigma^2 w_p}, proportional to the weights.  The
  covariance is then \eqn{\hat\sigma^2 B^{-1}} with
  \eqn{\hat\sigma^2 = S(\hat\theta) / (n - p)}, \eqn{p} the number of
  free parameters, as \code{\link[stats]{nls}} reports it; the fit
  records \code{se_type = "model"} (\code{"sandwich"} for trials), and
  its intervals use \eqn{n - p} degrees of freedom.  Where the regions'
  windows are used the standard errors come from the Cholesky factor of
  \eqn{B} (group by group for more than 24 regions), without the dense
  inverse.  These standard errors
  are right only where the noise is independent between points: the
  smoothed, correlated noise of most images makes them too small, which
  only repeated trials can show.  The likelihood of a single image is the
  profile one (see \code{\link{logLik.tdq_fit}}).

  \strong{Few trials.}  With few trials the standard errors are
  themselves noisy (\eqn{T - 1} degrees of freedom, stored as
  \code{df}).  The scores of the \eqn{T} trials sum to zero at an
  interior optimum, so \eqn{M} and the covariance have rank at most
  \eqn{T - 1}: with fewer trials than free parameters single standard
  errors remain usable, joint statements about all parameters do not.
  The fit stores the covariance's numerical rank over the determined
  free parameters as \code{rank}.  Where the search converged with no
  parameter at a bound, the rank is that of the covariance without what
  the convergence test leaves of the scores' sum, so it is at most
  \eqn{T - 1}; where a parameter is at a bound (or the search did not
  converge) the scores need not sum to zero, and the rank can reach
  \eqn{T}.

  \strong{Trials without noise.}  Trials that are copies, or nearly
  copies, of one image leave a middle term that is numerically zero, and
  standard errors that would look like a perfect measurement.  Where, for
  every free parameter, the sandwich variance (from the trials'
  deviations from their average) is not above \eqn{10^{-12}} of the
  model-based \eqn{\hat\sigma^2 (B^{-1})_{jj}} (a comparison that does
  not change when the data or the weights are multiplied by a constant),
  the fit reports no standard errors (\code{NA}), records
  \code{noise_free = TRUE}, and warns with class
  \code{"tdq_noise_free_warning"}; in \code{\link{tdq_fit_many}} that
  dataset fails, with the reason.
}
\section{The grid}{
  \code{x} is the first index of the trials (their rows in R) and
  \code{y} the second, both counted from 1: the point \code{trials[x, y, ]}
  has its centre at \eqn{(x, y)}, and a region's \code{x0}, \code{y0},
  \code{sx} and \code{sy} are in these grid units.  Trials read by
  \code{\link{tdq_read_trials}} have x along the axis that the format's
  viewers show horizontally; see there for how grid centres relate to
  Fiji's, NIfTI's and FITS's coordinates.
}
\value{
  An object of class \code{"tdq_fit"}, a list with, among others,
  \item{coefficients}{the estimates as a named parameter vector: the
    regions', then the background's.}
  \item{cov_factor}{route \code{"scores"}: the covariance's factor
    \eqn{X}, \eqn{n_p} by \eqn{T}, with \code{vcov(fit)} \eqn{= X X^T}
    (rows of 0 for fixed parameters, \code{NA} for the parameters that
    the data do not determine).}
  \item{scores}{the trials' scores \eqn{U}, \eqn{n_p} by \eqn{T} (every
    route; none for one image), with \eqn{M = U U^T} and
    \code{estfun(fit)} \eqn{= \sqrt{T(T-1)}\, U^T}{= sqrt(T(T-1)) U'}
    less the fixed parameters' columns.}
  \item{vcov, meat}{routes \code{"memory"} and \code{"file"}: the
    sandwich covariance matrix (0 in the rows and columns of fixed
    parameters) and the library's middle term \eqn{M}.}
  \item{regions, se, start}{estimates, standard errors and the starting
    values used, as tables of regions (the standard errors that every
    method reports, worked out where a variance could leave double range
    and its standard error does not).}
  \item{fixed, lower, upper, at_bound}{per parameter: held fixed, the
    bounds of the search (a fixed parameter's are its value), and
    whether the estimate is at a bound.}
  \item{amp_sign}{\code{"positive"} or \code{"any"}, as used.}
  \item{background, background_se, flat_regions}{the background fitted
    (\code{"none"}, \code{"constant"} or \code{"plane"}), its terms'
    standard errors, and the regions spread over the whole grid beside
    it.}
  \item{rank, df}{the numerical rank of the covariance over the free
    parameters that the data determine (see the details), and the
    standard errors' degrees of freedom: \eqn{T - 1}, or \eqn{n - p} for
    one image.}
  \item{se_type}{\code{"sandwich"}, or \code{"model"} for one image.}
  \item{sigma2}{one image: \eqn{\hat\sigma^2 = S(\hat\theta) / (n - p)}.}
  \item{noise_free}{\code{TRUE} where the trials carry no noise and the
    fit has no standard errors (see \sQuote{Trials without noise}).}
  \item{ntrials, n, nobs, dimx, dimy}{\eqn{T}, the number of grid points,
    the number of them used, and the grid.}
  \item{mask}{a \code{dimx} by \code{dimy} logical matrix, \code{TRUE}
    at the points used.}
  \item{left_out}{the number of points each rule left out, named
    \code{missing}, \code{mask}, \code{weights}, \code{outlier} and
    \code{stuck} (a point under the first rule that applies; rules that
    left none out are not listed), and \code{left_out_note}, what was not
    checked.}
  \item{data, fitted, residuals, weights}{\code{dimx} by \code{dimy}
    matrices: the average of the trials, the fitted model, their
    difference, the weights (\code{NA}, the model, \code{NA} and
    \code{Inf} at the points left out).}
  \item{ssq}{\eqn{S(\hat\theta)}.}
  \item{bread}{\eqn{B}: where the search ran on the windows of more
    than 24 regions, a symmetric matrix in blocks of class
    \code{"tdq_blocks"}, one block for each connected group of regions
    whose windows overlap (\code{as.matrix()} gives it whole), a matrix
    otherwise.  Use \code{tdq_bread(fit)},
    \code{tdq_meat_matrix(fit)} and \code{vcov(fit)} rather than these
    fields.}
  \item{path}{\code{"windows"} or \code{"dense"}: how the search formed
    its steps (see \sQuote{Many regions}).}
  \item{sandwich}{the route of the middle term (\code{"scores"},
    \code{"memory"} or \code{"file"}).}
  \item{optimizer}{the search's report: \code{convergence} (0 when it
    converged), \code{message}, \code{iterations} (gradient evaluations
    of all the regions; on the windows the narrower windows' last, which
    only led to the full windows' test, is not counted) and \code{evaluations} (sums of squares, those
    of a search on the regions still moving included).}
  \item{call}{the call, which \code{update} evaluates again.}
  See \code{\link{tdq_fit-methods}} for what can be done with it.
}
\seealso{\code{\link{tdq_fit-methods}}, \code{\link{tdq_synthetic}},
  \code{\link{tdq_start}}}
\examples{
truth <- data.frame(x0 = c(8, 17), y0 = c(7, 12), sx = c(2, 2.5),
                    sy = c(1.5, 2), rho = c(0.3, -0.2), amp = c(60, 90))
sim <- tdq_synthetic(dimx = 24, dimy = 20, regions = truth, trials = 12,
                     sd = 0.5, seed = 3)
fit <- tdq_fit(sim$trials, k = 2, weights = sim$weights)
fit
summary(fit)

# The same through residual files in a directory of your choice
dir <- file.path(tempdir(), "tdqS4-fit")
dir.create(dir, showWarnings = FALSE)
ff <- tdq_fit(sim$trials, k = 2, weights = sim$weights,
              sandwich = "file", dir = dir)
all.equal(vcov(ff), vcov(fit))
unlink(dir, recursive = TRUE)

# Axis-aligned regions, and the second region's amplitude bounded
fit0 <- tdq_fit(sim$trials, k = 2, weights = sim$weights,
                fixed = c(rho = 0), upper = c(amp.2 = 200))
fit0$se

# Three stars on a sky of 1000 counts, the sky fitted with them
stars <- data.frame(x0 = c(14, 31, 22), y0 = c(15, 20, 33), sx = 2,
                    sy = 2, rho = 0, amp = c(9000, 14000, 7000))
set.seed(1)
sky <- array(rpois(44 * 46 * 8, tdq_model(stars, 44, 46) + 1000),
             c(44, 46, 8))
fs <- tdq_fit(sky, k = 3, background = "constant")
fs
tidy(fs)[19, ]
}
