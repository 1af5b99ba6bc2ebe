# The fit: k regions to the average of T trials by weighted least squares,
# with sandwich standard errors (R/sandwich.R says what they estimate).
#
# tdq_fit() takes four steps, each a function of its own:
#   tdq_fit()              the front end: checks every argument, finds the
#                          start, sets the constraints, the units and the
#                          route of the middle term, and builds the model
#                          the search works on (search_model());
#   gauss_newton_search()  the engine (R/search.R): the estimate in the
#                          fit's scaled units, and what the search leaves
#                          there, the gradient and the bread;
#   fit_covariance()       the sandwich (R/sandwich.R): its parts in the
#                          data's units, the standard errors and the rank;
#   new_tdq_fit()          the object, in the data's units.

# The middle term's route.  "scores" (the default) needs only the T score
# vectors of np numbers each; "memory" and "file" go through the library's
# n by n residual cross-product matrix.  An old name of a route is taken,
# with a warning (R/deprecated.R).
choose_sandwich <- function(sandwich)
  as_choice(renamed_value(sandwich, "sandwich", "tdq_fit()"), "sandwich", c("scores", "memory", "file"))

# The memory route holds the n by n matrix K several times over; the file
# route writes two files of 8 n^2 bytes.  Beyond what the library can index
# the memory route is refused (by tdq_fit(), before the search), and the
# file route suggested only where its files are of a size that disks have.
check_memory_route <- function(n) {
  if (as.double(n) * n <= .tdq_int_max) return(invisible())
  disk <- 2 * file_bytes(n)
  alt <- if (disk <= 2^40)
    sprintf("; sandwich = \"file\" would need %.0f GiB of disk", disk / 2^30) else ""
  tdq_fail(sprintf(paste0("sandwich = \"memory\" needs a residual cross-product matrix of %d by %d ",
                          "(%.0f elements), more than the library indexes (%.0f); ",
                          "use sandwich = \"scores\" (the default), which needs no n by n matrix%s"),
                   n, n, as.double(n) * n, .tdq_int_max, alt))
}

# The library's routes take the full n by np gradient, which it indexes in
# 32 bits; the scores route works on the regions' windows and has no such
# limit.
check_library_gradient <- function(n, np, how) {
  if (as.double(n) * np <= .tdq_int_max) return(invisible())
  tdq_fail(sprintf(paste0("sandwich = \"%s\" passes the library the full gradient, %.0f points by %d ",
                          "parameters (%.0f elements), more than it indexes (%.0f); use sandwich = ",
                          "\"scores\" (the default), which works on the regions' windows"),
                   how, n, np, as.double(n) * np, .tdq_int_max))
}

tdq_fit <- function(trials, k = NULL, weights = 1, mask = NULL, outliers = c("mask", "keep"),
                    start = NULL, fixed = NULL,
                    lower = NULL, upper = NULL, amp_sign = c("auto", "positive", "any"),
                    background = c("none", "constant", "plane"),
                    sandwich = c("scores", "memory", "file"), dir = NULL,
                    control = list(), progress = NA) {
  call <- match.call()
  trials <- read_if_path(trials)
  grid <- attr(trials, "tdq_grid")
  trials <- as_trials(trials)
  check_layout(trials)
  d <- dim(trials)
  g <- grid_size(d[1L], d[2L])
  dimx <- g[["dimx"]]
  dimy <- g[["dimy"]]
  n <- dimx * dimy
  ntrials <- d[3L]
  w <- as_weights(weights, "weights", n, c(dimx, dimy), inf = TRUE)
  mask <- as_mask(mask, c(dimx, dimy))
  outliers <- as_choice(outliers, "outliers", c("mask", "keep"))
  sandwich <- choose_sandwich(sandwich)
  # One image has no middle term to route anywhere: a route asked for would
  # be ignored, and its `dir` left with nothing but a lock.
  if (ntrials == 1L && sandwich != "scores")
    tdq_stop("sandwich", paste("\"scores\" (the default) for a single image: its standard errors are",
                               "model-based, and the residual cross-products of the other routes need",
                               "several trials"), sandwich)
  if (sandwich == "memory") check_memory_route(n)
  amp_sign <- as_choice(amp_sign, "amp_sign", c("auto", "positive", "any"))
  bg <- new_background(as_choice(background, "background", names(.tdq_background_terms)), dimx, dimy)
  if (!is.null(dir)) dir <- as_dir(dir)
  if (sandwich == "file") {
    release <- hold_file_route(dir, n)
    on.exit(release(), add = TRUE)
  }
  ctrl <- fit_control(control)
  progress <- as_progress(progress, "only for long runs in interactive sessions")
  if (!is.null(k)) k <- as_count(k, "k")
  own_start <- is.null(start)
  if (own_start && is.null(k)) tdq_stop("k", "the number of regions to fit (or give `start`)", k)
  if (!own_start) {
    given <- start_background(start, bg)
    theta0 <- as_theta(given$start, "start")
    if (!is.null(k) && length(theta0) != 6L * k)
      tdq_stop("start", sprintf("a table of %d regions, as `k` says", k), start)
  }

  # The arguments checked, the data: the points left out get an infinite
  # variance, on which the library's sums add exact zeros, and read as 0 in
  # every trial wherever the trials are used (R/mask.R); the trials
  # themselves are never copied for it.  The robust levels of the
  # background see them as NA.
  left <- left_out_points(trials, mask, w, outliers)
  w <- left_out_weights(w, left$keep)
  nused <- sum(left$keep)
  avg <- kept_mean(trials, left$keep)
  seen <- if (nused < n) replace(avg, !left$keep, NA_real_) else avg
  check_not_flat(avg[left$keep], "trials", "images with regions to fit; their average is flat (%g at every point)")
  level <- NULL
  if (own_start) {
    k <- as_count(k, "k", most = c("the number of grid points" = n))
    # The regions are found on the data less a robust level, which is the
    # background's start.  One image has no spread of trials: the start
    # estimates its noise from the image itself.
    if (bg$nb) level <- start_level(seen, bg, fixed)
    start <- with_level_hint(
      start_regions(if (bg$nb) avg - background_value(level, bg) else avg, k, smooth = 1.5,
                    w = w, method = "fit", noise = if (ntrials > 1L) kept_noise(trials, avg, left$keep),
                    sign = if (amp_sign == "any") "both" else "positive"),
      seen, trials, bg)
    theta0 <- as_theta(start, "start")
  } else {
    level <- given$level
  }
  np <- length(theta0)
  if (sandwich != "scores") check_library_gradient(n, np + bg$nb, sandwich)
  cons <- fit_constraints(theta0, without_background(fixed, bg), without_background(lower, bg),
                          without_background(upper, bg), amp_sign, dimx, dimy, own_start)
  start0 <- theta0
  theta0 <- cons$theta0

  # The search and the scores work in scaled units (see fit_units()); the
  # library's routes in the data's, so that kept files are the data's.
  units <- fit_units(avg, w, np, bg$nb)
  ys <- to_scaled(avg, units, "data")
  ws <- to_scaled(w, units, "weights")
  check_fixed_finite(function(th) c_ssqgauss(to_scaled(th, units, "theta"), ys, ws, dimx, dimy),
                     theta0, start0, cons$fixed)
  path <- search_path(theta0, dimx, dimy)
  most <- check_search_memory(theta0, dimx, dimy, path)
  if (bg$nb) {
    own_level <- is.null(level)
    if (own_level) level <- start_level(seen - exact_model(theta0, dimx, dimy), bg, fixed)
    cons <- constraints_with_background(cons, level, bg, fixed, lower, upper, own_start || own_level)
    theta0 <- cons$theta0
  } else {
    warn_level(seen, theta0, trials)
  }
  free <- which(!cons$fixed)
  # Fewer points than free parameters determine no estimate.
  if (nused < length(free))
    tdq_fail(sprintf("the fit uses %d points, fewer than its %d free parameters: %s", nused, length(free),
                     describe_left_out(left$counts, n)))
  # A long search shows its steps, each with its sum of squares.
  work <- if (path == "dense") as.double(n) * np else
    6 * sum(as.double(region_windows(theta0[seq_len(np)], dimx, dimy)$npts))
  show <- show_progress(progress, c(gradient_values = work))
  est <- with_progress_steps(show, ctrl$iter.max, function(step_done) {
    report <- if (show) function(step, S, amount = 1)
      step_done(amount = amount,
                message = sprintf("tdq_fit: step %d, weighted sum of squares %.8g", step,
                                  to_data(S, units, "ssq")))
    gauss_newton_search(search_model(ys, ws, dimx, dimy, path, bg = bg, most = most),
                        to_scaled(theta0, units, "theta"), free, to_scaled(cons$lower, units, "theta"),
                        to_scaled(cons$upper, units, "theta"), ctrl, report)
  })
  est$background <- bg
  cv <- fit_covariance(est, trials, w, units, cons$fixed, sandwich, dir, progress, nused)
  cv <- flag_flat_regions(cv, est$theta, bg, cons$fixed)
  fit <- new_tdq_fit(est, cv, units, cons, avg, w, ntrials, sandwich, call, left)
  # where the trials' pixels lie (tdq_read_trials()): for world units and
  # for plots drawn as the file's viewers draw them
  fit$grid <- grid
  fit
}

# The optimiser's settings, by name, as tdq_fit(control =) takes them: beside
# tdq_fit(), as nls.control() is beside nls().
fit_control <- function(control) {
  defaults <- list(iter.max = 200, eval.max = 2000, rel.tol = 1e-12)
  expected <- "a list of settings iter.max, eval.max (whole numbers from 1) and rel.tol (a number above 0)"
  if (!is.list(control) || (length(control) && is.null(names(control))))
    tdq_stop("control", expected, control)
  unknown <- setdiff(names(control), names(defaults))
  if (length(unknown))
    tdq_stop("control", sprintf("%s (unknown: %s)", expected, paste(unknown, collapse = ", ")))
  ctrl <- utils::modifyList(defaults, control)
  ctrl$iter.max <- as_count(ctrl$iter.max, "control$iter.max")
  ctrl$eval.max <- as_count(ctrl$eval.max, "control$eval.max")
  ctrl$rel.tol <- as_number(ctrl$rel.tol, "control$rel.tol", positive = TRUE)
  ctrl
}

# Arguments that a caller of tdq_fit() (tdq_select(), tdq_fit_many()) passes
# on: named, each once, known to tdq_fit(), and none of the `own` ones,
# which the caller `by` sets itself.
check_fit_args <- function(args, arg, own, by) {
  nm <- names(args)
  if (length(args) && (is.null(nm) || any(!nzchar(nm))))
    tdq_stop(arg, "named arguments of tdq_fit()")
  unknown <- setdiff(nm, names(formals(tdq_fit)))
  if (length(unknown))
    tdq_stop(arg, "named arguments of tdq_fit()", paste(unknown, collapse = ", "))
  taken <- intersect(nm, own)
  if (length(taken))
    tdq_stop(arg, sprintf("arguments of tdq_fit() other than %s, which %s sets itself",
                          paste0("`", own, "`", collapse = ", "), by),
             paste(taken, collapse = ", "))
  if (anyDuplicated(nm)) tdq_stop(arg, "arguments named once each", nm[duplicated(nm)][1L])
  args
}

# The fit object, in the data's units, from what the search left (`est`),
# the covariance (`cv`), the constraints (`cons`, with the start) and the
# points used (`left`, from left_out_points()).  The data and the
# residuals are NA at the points left out, and the weights Inf.  The
# degrees of freedom are those of the standard errors' estimate: T - 1
# for the sandwich's middle term, n - p for a single image's noise level
# (n the points used).
new_tdq_fit <- function(est, cv, units, cons, avg, w, ntrials, sandwich, call, left) {
  theta <- to_data(est$theta, units, "theta")
  dimx <- nrow(avg)
  dimy <- ncol(avg)
  df <- if (cv$se_type == "model") sum(left$keep) - sum(!cons$fixed) else ntrials - 1L
  fitted <- matrix(to_data(est$fitted, units, "data"), dimx, dimy)
  if (!all(left$keep)) avg[!left$keep] <- NA_real_
  bg <- est$background
  reg <- seq_len(length(theta) - bg$nb)
  structure(c(list(
    coefficients = theta),
    cv$parts,
    list(regions = tdq_regions(theta[reg]),
    se = tdq_regions(cv$se[reg]),
    start = tdq_regions(cons$theta0[reg]),
    background = bg$type, background_se = cv$se[-reg], flat_regions = cv$flat,
    fixed = cons$fixed, lower = cons$lower, upper = held_upper(cons$upper, est, units), at_bound = est$at_bound,
    amp_sign = cons$amp_sign, rank = cv$rank, df = df, se_type = cv$se_type,
    noise_free = isTRUE(cv$noise_free),
    ntrials = ntrials, n = length(avg), nobs = sum(left$keep), dimx = dimx, dimy = dimy,
    mask = matrix(left$keep, dimx, dimy), left_out = left$counts, left_out_note = left$note,
    data = avg, fitted = fitted, residuals = avg - fitted, weights = matrix(w, dimx, dimy),
    ssq = to_data(est$ssq, units, "ssq"), units = units, sandwich = sandwich, path = est$path,
    optimizer = est$optimizer,
    call = call)), class = "tdq_fit")
}

# The upper bounds of the fit: those of the constraints, with the bounds at
# which the search held the spreads of regions whose windows ran away.
held_upper <- function(upper, est, units) {
  if (!length(est$held)) return(upper)
  sp <- as.vector(outer(3:4, 6L * (est$held - 1L), "+"))
  upper[sp] <- to_data(est$upper, units, "theta")[sp]
  upper
}
