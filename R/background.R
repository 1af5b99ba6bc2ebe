# A background under the regions: a constant b0, or a plane
#     b0 + bx (x - xc) + by (y - yc),
# fitted jointly with them.  Cameras add an offset, the sky a level, and a
# model of regions alone would spend wide regions on it.  The plane tilts
# about the grid's centre (xc, yc), so that b0 is the level there and is
# nearly uncorrelated with the slopes.
#
# The background's parameters follow the regions' in the fit's parameter
# vector (x0.1, ..., amp.k, then b0, bx, by): the library sees the regions
# only, and every part of the fit (the search, its gradient and bread, the
# scores, the library's middle term) adds the background's columns
# 1, x - xc, y - yc after the regions' own.  In a sparse bread they are the
# last columns, the only dense ones: a fill-reducing ordering leaves them
# last, and the factor of the regions' blocks stays as sparse as without.

.tdq_background_terms <- list(none = character(), constant = "b0", plane = c("b0", "bx", "by"))

# The background of a fit: its kind, its terms and the grid it lies on.
new_background <- function(type, dimx, dimy) {
  terms <- .tdq_background_terms[[type]]
  list(type = type, terms = terms, nb = length(terms), dimx = dimx, dimy = dimy,
       xc = (dimx + 1) / 2, yc = (dimy + 1) / 2)
}

# A parameter vector split into the regions' theta and the background's
# nb coefficients b.
split_par <- function(par, nb) {
  nr <- length(par) - nb
  list(theta = par[seq_len(nr)], b = par[nr + seq_len(nb)])
}

# The background of a fit (none for fits made before there were
# backgrounds), for the methods and for a slim fit's model.
fit_background <- function(fit) new_background(if (is.null(fit$background)) "none" else fit$background,
                                                fit$dimx, fit$dimy)

# The offsets of the grid's columns and rows from its centre.
background_dx <- function(bg) seq_len(bg$dimx) - bg$xc
background_dy <- function(bg) seq_len(bg$dimy) - bg$yc

# The background's value at every grid point (x fastest), from its nb
# coefficients b: one formula wherever it is evaluated, so that a model
# rebuilt from a fit's estimates has the fit's own bits.
background_value <- function(b, bg) {
  v <- if (bg$nb == 1L) rep(b[[1L]], bg$dimx * bg$dimy) else
    b[[1L]] + outer(b[[2L]] * background_dx(bg), b[[3L]] * background_dy(bg), "+")
  as.vector(v)
}

# The same at the grid points `rows` (1-based indices) alone, by the same
# operations point for point, so that its values are background_value()'s
# bits there: for a search on a few regions' windows, which would
# otherwise take a copy of the whole grid for a few of its points.
background_value_at <- function(rows, b, bg) {
  if (bg$nb == 1L) return(rep(b[[1L]], length(rows)))
  X <- background_rows(rows, bg)
  b[[1L]] + (b[[2L]] * X[, 2L] + b[[3L]] * X[, 3L])
}

# The background's columns at the grid points `rows` (1-based indices):
# length(rows) by nb.
background_rows <- function(rows, bg) {
  X <- matrix(1, length(rows), bg$nb)
  if (bg$nb == 3L) {
    X[, 2L] <- (rows - 1L) %% bg$dimx + 1L - bg$xc
    X[, 3L] <- (rows - 1L) %/% bg$dimx + 1L - bg$yc
  }
  X
}

# X' v for a vector v over the whole grid, without forming X: the sum of
# v, and for a plane its sums along the rows and columns times the
# offsets.
background_cross <- function(v, bg) {
  if (bg$nb == 1L) return(sum(v))
  V <- matrix(v, bg$dimx, bg$dimy)
  c(sum(V), sum(rowSums(V) * background_dx(bg)), sum(colSums(V) * background_dy(bg)))
}

# X' diag(u) X over the whole grid for a vector u over it (u = 1 / w: the
# background's block of the bread).
background_gram <- function(u, bg) {
  if (bg$nb == 1L) return(matrix(sum(u), 1L, 1L))
  U <- matrix(u, bg$dimx, bg$dimy)
  dx <- background_dx(bg)
  dy <- background_dy(bg)
  rs <- rowSums(U)
  cs <- colSums(U)
  sxy <- sum(dx * drop(U %*% dy))
  matrix(c(sum(U), sum(rs * dx), sum(cs * dy),
           sum(rs * dx), sum(rs * dx^2), sxy,
           sum(cs * dy), sxy, sum(cs * dy^2)), 3L, 3L)
}

# The bread with the background's block: the regions' symmetric H (dense,
# in blocks, or sparse with its upper triangle stored), their cross-terms
# C (np by nb) and the background's own block Hbb, as one symmetric matrix
# of the same kind whose last nb columns are the background's (in blocks,
# its border).
bread_with_background <- function(H, C, Hbb) {
  np <- ncol(H)
  nb <- ncol(C)
  if (!is_sparse(H)) {
    # a dense bread (a few regions) or one in blocks: the same entries,
    # the background's block from its upper triangle as the sparse one
    # holds it; in blocks, the background's columns are the border
    up <- upper.tri(Hbb, diag = TRUE)
    Bbb <- matrix(0, nb, nb)
    Bbb[up] <- Hbb[up]
    Bbb[t(up)] <- t(Hbb)[t(up)]
    if (is_blocks(H))
      return(new_blocks(np + nb, H$groups, H$blocks, np + seq_len(nb), rbind(C, Bbb)))
    B <- matrix(0, np + nb, np + nb)
    B[seq_len(np), seq_len(np)] <- H
    B[seq_len(np), np + seq_len(nb)] <- C
    B[np + seq_len(nb), seq_len(np)] <- t(C)
    B[np + seq_len(nb), np + seq_len(nb)] <- Bbb
    return(B)
  }
  H <- methods::as(H, "CsparseMatrix")
  if (!identical(H@uplo, "U")) H <- Matrix::t(H)
  i <- H@i
  p <- H@p
  x <- H@x
  for (m in seq_len(nb)) {
    i <- c(i, seq_len(np + m) - 1L)
    x <- c(x, C[, m], Hbb[seq_len(m), m])
    p <- c(p, p[length(p)] + np + m)
  }
  methods::new(methods::getClass("dsCMatrix", where = asNamespace("Matrix")),
               i = as.integer(i), p = as.integer(p), x = as.double(x),
               Dim = c(np + nb, np + nb), uplo = "U")
}

# ---- the start's level ----------------------------------------------------------

# A level fitted robustly to an image: its median for a constant; for a
# plane, least squares reweighted by Tukey's biweight on residuals scaled
# by their median absolute deviation, from the median's level, so that the
# regions (bumps above the level over part of the grid) weigh nothing.
# Returns the nb coefficients.  Points left out of the fit are NA in z and
# weigh nothing.
robust_level <- function(z, bg) {
  z <- as.vector(z)
  out <- is.na(z)
  if (any(out)) z[out] <- 0
  seen <- if (any(out)) z[!out] else z
  b0 <- stats::median(seen)
  if (bg$nb == 1L) return(b0)
  b <- c(b0, 0, 0)
  tiny <- 1e-12 * max(abs(z))
  for (it in seq_len(20L)) {
    r <- z - background_value(b, bg)
    rs <- if (any(out)) r[!out] else r
    s <- 1.4826 * stats::median(abs(rs - stats::median(rs)))
    u <- pmax(0, 1 - (r / (4.685 * max(s, tiny)))^2)^2
    u[out] <- 0
    A <- background_gram(u, bg)
    new <- tryCatch(solve(A, background_cross(u * z, bg)), error = function(e) NULL)
    if (is.null(new) || !all(is.finite(new))) break
    done <- max(abs(new - b)) <= 1e-10 * max(abs(z), tiny)
    b <- new
    if (done) break
  }
  b
}

# The background's start: the robust level of z, with the terms that
# `fixed` names at their values (a known offset starts the regions from
# the data less it).
start_level <- function(z, bg, fixed) {
  level <- robust_level(z, bg)
  fix <- background_values(fixed, "fixed", bg, TRUE)
  ifelse(is.na(fix), level, fix)
}

# ---- where the data sit on a level -------------------------------------------------

# The noise of a single trial, robustly: from the difference of the first
# two trials, where the signal cancels (1.4826 MAD / sqrt 2), at the grid
# points xs by ys and of those the `keep` ones; from the image's own
# high-pass when there is one trial only.
single_trial_noise <- function(trials, keep = TRUE, xs = seq_len(dim(trials)[1L]),
                               ys = seq_len(dim(trials)[2L])) {
  if (dim(trials)[3L] < 2L) return(image_noise(trials[, , 1L], 1))
  d <- as.vector(trials[xs, ys, 1L] - trials[xs, ys, 2L])[keep]
  1.4826 * stats::median(abs(d - stats::median(d))) / sqrt(2)
}

# The level is judged on every s-th point along each axis, s the largest
# stride that keeps at least 2^14 of the `npts` points the fit uses (every
# point of a grid below 256 by 256): a median of 16 thousand residuals places a level to about a
# hundredth of a noise level, plenty for a warning at five, and on a large
# grid costs a fraction of the whole grid's model, which a fit without a
# background would otherwise pay for this warning alone.
level_stride <- function(npts) max(1L, as.integer(floor(sqrt(npts / 2^14))))

# The model of `theta` at the points 1, 1 + s, 1 + 2 s, ... of each axis:
# the same regions on the coarser grid, centres and spreads divided by s
# (about the first point) and amplitudes by s^2, which leaves every
# density's value at those points as it was.
strided_model <- function(theta, dimx, dimy, s) {
  if (s == 1L) return(exact_model(theta, dimx, dimy))
  p <- matrix(theta, nrow = 6L)
  p[1:2, ] <- (p[1:2, ] - 1) / s + 1
  p[3:4, ] <- p[3:4, ] / s
  p[6L, ] <- p[6L, ] / s^2
  exact_model(as.vector(p), (dimx - 1L) %/% s + 1L, (dimy - 1L) %/% s + 1L)
}

# A fit without a background whose start leaves a residual whose median
# stands more than 5 noise levels of a single trial from 0: the data sit
# on a level the regions cannot take.  (Not the average's median: regions
# over much of the grid lift it without any background, and the average's
# noise shrinks as trials are added.)  A start region whose spread runs to
# the grid's size along either axis is a level's stand-in (the start finds
# a level as regions as wide as the grid), so the residual is taken of the
# start's other regions.  Both the residual and the noise are taken at
# the points of level_stride(), and the median must stand 5 of the
# residuals' own robust spreads from 0 too.  Points left out of the fit are
# NA in avg.
warn_level <- function(avg, theta, trials) {
  p <- matrix(theta, nrow = 6L)
  dimx <- nrow(avg)
  dimy <- ncol(avg)
  s <- level_stride(sum(!is.na(avg)))
  xs <- seq(1L, dimx, by = s)
  ys <- seq(1L, dimy, by = s)
  wide <- p[3L, ] >= 0.9 * dimx | p[4L, ] >= 0.9 * dimy
  model <- if (all(wide)) 0 else strided_model(as.vector(p[, !wide]), dimx, dimy, s)
  sub <- as.vector(avg[xs, ys])
  keep <- !is.na(sub)
  if (!any(keep)) return(invisible())
  res <- (sub - model)[keep]
  level <- stats::median(res)
  # A level lifts most points alike, so the residuals stand close about
  # their median; a start that misses the regions of trials with next to
  # no noise leaves a median as wide as their own spread, and a residual
  # beyond the data's own range is a start far from the data: neither is
  # a level the data show.  Within five of those spreads (as good as
  # every fit) the trials' noise need not be looked at.
  spread <- 1.4826 * stats::median(abs(res - level))
  if (isTRUE(abs(level) <= 5 * spread)) return(invisible())
  sd1 <- single_trial_noise(trials, keep, xs, ys)
  top <- max(abs(avg), na.rm = TRUE)
  if (!(abs(level) > 5 * max(sd1, spread) && abs(level) > 1e-8 * top && abs(level) <= top))
    return(invisible())
  tdq_warn(sprintf(paste("tdq_fit(): the data sit on a level: the median residual of the start is %.4g,",
                         "%s noise levels of a single trial (%.3g); the regions have no constant term,",
                         "so fit one with background = \"constant\" (or \"plane\")"),
                   level, if (sd1 > 0) sprintf("%.1f", abs(level) / sd1) else "infinitely many", sd1),
           "tdq_background_warning")
}

# The start's failure, on data without a background that sit well above
# or below 0, says that a level may be the cause: a level under every
# peak can leave the smoothed image a single bump.
with_level_hint <- function(expr, avg, trials, bg) {
  if (bg$nb) return(expr)
  tryCatch(expr, tdq_error = function(e) {
    keep <- !is.na(as.vector(avg))
    level <- stats::median(avg[keep])
    if (abs(level) > 5 * single_trial_noise(trials, keep))
      e$message <- sprintf("%s (the data sit on a level of about %.4g: fit it with background = \"constant\")",
                           conditionMessage(e), level)
    stop(e)
  })
}

# ---- regions that stand in for a level -----------------------------------------------

# With a background fitted, a region whose spreads reach the grid's size
# on both axes is nearly a constant (or a plane) over the grid: its level
# trades with the background's, and the data do not determine either.
# Its parameters' and the background's standard errors become NA (the
# covariance's rows and columns too), with a warning; the regions are
# returned.
flat_regions <- function(theta, bg) {
  if (!bg$nb) return(integer())
  p <- matrix(theta, nrow = 6L)
  which(p[3L, ] >= bg$dimx & p[4L, ] >= bg$dimy)
}

undetermined_params <- function(flat, k, nb) {
  c(as.vector(outer(1:6, 6L * (flat - 1L), "+")), 6L * k + seq_len(nb))
}

mark_undetermined <- function(cv, idx) {
  if (!is.null(cv$parts$cov_factor)) cv$parts$cov_factor[idx, ] <- NA_real_
  if (!is.null(cv$parts$vcov)) cv$parts$vcov[idx, ] <- cv$parts$vcov[, idx] <- NA_real_
  cv$se[idx] <- NA_real_
  cv
}

# ---- the fit's start and constraints ---------------------------------------------

# A start given as a fit's coefficients may carry the background's terms
# by name (b0, bx, by after the regions'): they are the background's start,
# the rest the regions'.  Without them the background starts from the
# robust level of the data less the start's regions.
start_background <- function(start, bg) {
  nm <- if (is.numeric(start) && is.null(dim(start))) names(start)
  named <- intersect(nm, .tdq_background_terms$plane)
  if (!length(named)) return(list(start = start, level = NULL))
  if (!bg$nb || !all(bg$terms %in% named) || length(setdiff(named, bg$terms)))
    tdq_stop("start", sprintf("regions, with background terms only those of background = \"%s\"%s",
                              bg$type, if (bg$nb) sprintf(" (%s)", paste(bg$terms, collapse = ", ")) else
                                " (none)"),
             paste(named, collapse = ", "))
  list(start = start[!(nm %in% named)], level = unname(start[bg$terms]))
}

# `fixed`, `lower` and `upper` name the background's terms as coef()
# does (b0 = 100 for a camera's known offset): the regions' constraints
# take the rest.
without_background <- function(x, bg) {
  nm <- names(x)
  if (!bg$nb || is.null(nm) || !any(nm %in% bg$terms)) return(x)
  x <- x[!(nm %in% bg$terms)]
  if (length(x)) x else NULL
}

# The values that `x` (an argument named `arg`) gives the background's
# terms, NA where it gives none; fixed values finite, bounds not NA.
background_values <- function(x, arg, bg, finite) {
  out <- stats::setNames(rep(NA_real_, bg$nb), bg$terms)
  nm <- names(x)
  take <- intersect(nm, bg$terms)
  if (!length(take)) return(out)
  v <- x[take]
  if (is.list(v)) v <- if (all(vapply(v, function(e) is_real(e) && length(e) == 1L, logical(1)))) unlist(v) else NA
  ok <- is_real(v) && length(v) == length(take) && all(if (finite) is.finite(v) else !is.na(v))
  if (!ok)
    tdq_stop(arg, sprintf("%s numbers for the background's terms (%s)",
                          if (finite) "finite" else "non-missing", paste(take, collapse = ", ")))
  out[take] <- as.double(v)
  out
}

# The background's parameters after the regions', starting from `level`:
# free and unbounded unless `fixed`, `lower` or `upper` name them.  A
# level the fit found itself (`own`) is moved into the bounds; one the
# user gave outside them is refused, as a start of the regions is.
constraints_with_background <- function(cons, level, bg, fixed, lower, upper, own) {
  fix <- background_values(fixed, "fixed", bg, TRUE)
  lo <- background_values(lower, "lower", bg, FALSE)
  hi <- background_values(upper, "upper", bg, FALSE)
  lo[is.na(lo)] <- -Inf
  hi[is.na(hi)] <- Inf
  is_fixed <- !is.na(fix)
  crossed <- !is_fixed & lo > hi
  if (any(crossed))
    tdq_stop("lower", sprintf("below `upper` for every parameter (%s)", paste(bg$terms[crossed], collapse = ", ")))
  start <- stats::setNames(as.double(level), bg$terms)
  outside <- !is_fixed & (start < lo | start > hi)
  if (any(outside) && !own)
    tdq_stop(if (any(start[outside] < lo[outside])) "lower" else "upper",
             sprintf("a bound that the background's start lies within (%s)",
                     paste(sprintf("%s: start %g", bg$terms[outside], start[outside]), collapse = "; ")))
  start <- ifelse(is_fixed, fix, pmin(pmax(start, lo), hi))
  lo[is_fixed] <- hi[is_fixed] <- fix[is_fixed]
  cons$theta0 <- c(cons$theta0, start)
  cons$fixed <- c(cons$fixed, is_fixed)
  cons$lower <- c(cons$lower, lo)
  cons$upper <- c(cons$upper, hi)
  cons
}

# The covariance with the standard errors of what flat regions leave
# undetermined marked NA (a fixed parameter keeps its own), the regions
# recorded as `flat` and warned of.
flag_flat_regions <- function(cv, theta, bg, fixed) {
  k <- (length(theta) - bg$nb) %/% 6L
  flat <- flat_regions(split_par(theta, bg$nb)$theta, bg)
  cv$flat <- flat
  if (!length(flat)) return(cv)
  tdq_warn(sprintf(paste("tdq_fit(): region%s %s spread%s over the whole grid, nearly a constant beside the",
                         "fitted background: %s and the background's standard errors are NA (fewer regions?)"),
                   if (length(flat) > 1L) "s" else "", paste(flat, collapse = ", "),
                   if (length(flat) > 1L) "" else "s", if (length(flat) > 1L) "their" else "its"))
  idx <- undetermined_params(flat, k, bg$nb)
  mark_undetermined(cv, idx[!fixed[idx]])
}
