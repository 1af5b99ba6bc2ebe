# The fit point by point: augment() (the generics package's per-point
# table, as broom has it) and predict() at points of the user's choosing.
#
# A prediction at a grid point is the fitted value itself, the same bits.
# Off the grid it is the model as the library defines it (its constant
# 6.283186 for 2 pi, its sequence of operations): the library's gauss on
# a grid of one point, (1, 1), with every region shifted by the point's
# offset from it, so that no second formula of the model exists to
# drift from the first.  Its standard error, sqrt(g' V g), takes the
# gradient g there from the library's fderiv in the same way.

# New points: a data frame (or list) with columns x and y, or a matrix of
# two columns, in grid units; each finite.
as_newdata <- function(newdata) {
  xy <- if (is.data.frame(newdata) || is.list(newdata)) {
    if (!all(c("x", "y") %in% names(newdata))) NULL else cbind(newdata[["x"]], newdata[["y"]])
  } else if (is_real(newdata) && is.matrix(newdata) && ncol(newdata) == 2L) newdata
  if (is.null(xy) || !is_real(xy) || !nrow(xy) || !all(is.finite(xy)))
    tdq_stop("newdata", "points in grid units: a data frame with finite columns x and y, or a matrix of two columns",
             newdata)
  matrix(as.double(xy), ncol = 2L)
}

# The regions' records moved by (1 - px, 1 - py): point (px, py) of the
# plane falls on point (1, 1) of a one-point grid.
shift_to_point <- function(theta, px, py) {
  k <- length(theta) %/% 6L
  at <- 6L * (seq_len(k) - 1L)
  theta[at + 1L] <- theta[at + 1L] - (px - 1)
  theta[at + 2L] <- theta[at + 2L] - (py - 1)
  theta
}

# The background's columns at points `xy` (1, x - xc, y - yc for a
# plane), as background_rows() has them at grid points.
background_at <- function(xy, bg) {
  X <- matrix(1, nrow(xy), bg$nb)
  if (bg$nb == 3L) {
    X[, 2L] <- xy[, 1L] - bg$xc
    X[, 3L] <- xy[, 2L] - bg$yc
  }
  X
}

# The model, and with `se` its standard error, at points `xy`.
predict_points <- function(fit, xy, se) {
  dimx <- fit$dimx
  dimy <- fit$dimy
  bg <- new_background(if (is.null(fit$background)) "none" else fit$background, dimx, dimy)
  parts <- split_par(coef(fit), bg$nb)
  theta <- parts$theta
  Xb <- background_at(xy, bg)
  on_grid <- xy[, 1L] == round(xy[, 1L]) & xy[, 2L] == round(xy[, 2L]) &
    xy[, 1L] >= 1 & xy[, 1L] <= dimx & xy[, 2L] >= 1 & xy[, 2L] <= dimy
  value <- numeric(nrow(xy))
  if (any(on_grid)) value[on_grid] <- fit_fitted(fit)[cbind(xy[on_grid, 1L], xy[on_grid, 2L])]
  for (i in which(!on_grid))
    value[i] <- c_gauss(shift_to_point(theta, xy[i, 1L], xy[i, 2L]), 1L, 1L) + sum(Xb[i, ] * parts$b)
  if (!se) return(value)
  free <- which(!fit$fixed)
  G <- matrix(0, nrow(xy), length(free))
  for (i in seq_len(nrow(xy)))
    G[i, ] <- c(c_fderiv(shift_to_point(theta, xy[i, 1L], xy[i, 2L]), 1L, 1L), Xb[i, ])[free]
  list(fit = value, se.fit = sqrt(pmax(cov_quadratic(fit, G, free), 0)), df = fit$df)
}

augment.tdq_fit <- function(x, newdata = NULL, se_fit = FALSE, reader = NULL, ...) {
  se_fit <- as_flag(se_fit, "se_fit")
  if (!is.null(newdata)) {
    xy <- as_newdata(newdata)
    p <- predict_points(x, xy, se_fit)
    out <- if (is.data.frame(newdata)) newdata else data.frame(x = xy[, 1L], y = xy[, 2L])
    out$.fitted <- if (se_fit) p$fit else p
    if (se_fit) out$.se.fit <- p$se.fit
    return(out)
  }
  data <- fit_data(x, parent.frame(), "the per-point table", reader)
  fitted <- fit_fitted(x)
  out <- data.frame(x = rep(seq_len(x$dimx), x$dimy), y = rep(seq_len(x$dimy), each = x$dimx),
                    data = as.vector(data), .fitted = as.vector(fitted),
                    .resid = as.vector(data - fitted), .weight = as.vector(fit_weights(x, parent.frame())),
                    .used = as.vector(fit_mask(x)))
  if (se_fit) out$.se.fit <- as.vector(predict(x, se.fit = TRUE)$se.fit)
  out
}
