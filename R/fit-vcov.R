# A fit's covariance, read through these accessors whatever form it is
# held in, so that no method needs to know the forms:
#   - the scores route holds the factor X (cov_factor, np by T), with
#     V = X X' of rank at most T - 1 and np T numbers where V has np^2;
#   - the library's routes hold V itself (vcov), as the library's middle
#     term gives it;
#   - a fit of one image holds the bread and sigma2, and forms its
#     model-based sigma2 B^-1 a block of columns at a time
#     (R/model-covariance.R).
# The standard errors are held once, as the fit's tables (se, and
# background_se for a background's terms), worked out in the fit's scaled
# units: a variance can leave the range of doubles where its standard
# error does not, so they are never formed again from V or X.

# Whether a fit's standard errors are the model-based ones of a single
# image (fits made before there were any are the sandwich's).
is_model_se <- function(fit) identical(fit$se_type, "model")

# The standard errors as a vector named as the coefficients.
fit_se <- function(fit)
  stats::setNames(c(as.vector(t(as.matrix(fit$se))), fit$background_se), names(coef(fit)))

# The whole np by np covariance, named as the coefficients.
fit_vcov <- function(fit) {
  if (is_model_se(fit)) {
    V <- model_vcov_cols(fit, seq_along(coef(fit)))
  } else if (is.null(fit$cov_factor)) {
    return(fit$vcov)
  } else {
    V <- tcrossprod(fit$cov_factor)
  }
  dimnames(V) <- list(names(coef(fit)), names(coef(fit)))
  V
}

# The covariance of the parameters `idx` alone: a block of the factor's
# rows (or of the model-based covariance's columns), never the whole
# matrix.
cov_block <- function(fit, idx) {
  if (is_model_se(fit)) return(model_vcov_cols(fit, idx)[idx, , drop = FALSE])
  if (is.null(fit$cov_factor)) return(fit$vcov[idx, idx, drop = FALSE])
  tcrossprod(fit$cov_factor[idx, , drop = FALSE])
}

# Columns `idx` of a model-based fit's covariance sigma2 B^-1 (rows and
# columns of fixed parameters 0, of those the data do not determine NA):
# all of them for vcov(), two for a centre's ellipse.  Formed from the
# data's units as (sigma / s_i) C^-1 (sigma / s_j), each factor of the
# size of a standard error.  The free parameters whose standard errors
# the fit set aside (NA) are set aside here too.
model_vcov_cols <- function(fit, idx) {
  np <- length(fit$fixed)
  V <- matrix(0, np, length(idx))
  bf <- bread_factor(fit$bread, fit$fixed, !fit$fixed & is.na(fit_se(fit)))
  V[bf$none, ] <- NA_real_
  V[, idx %in% bf$none] <- NA_real_
  if (!length(bf$f)) return(V)
  if (is.null(bf$chol) || is.na(fit$sigma2)) {
    V[bf$f, ] <- NA_real_
    V[, idx %in% bf$f] <- NA_real_
    return(V)
  }
  at <- match(idx, bf$f)
  want <- which(!is.na(at))
  if (!length(want)) return(V)
  a <- sqrt(fit$sigma2) / bf$s
  E <- matrix(0, length(bf$f), length(want))
  E[cbind(at[want], seq_along(want))] <- a[at[want]]
  V[bf$f, want] <- factor_solve(bf, E) * a
  V
}

# The quadratic form g' V g for each row g of G, whose columns are the
# parameters `free`: the variance of each point's linear combination of
# the estimates.  With V = X X' it is the row sums of (G X)^2, a few of
# the trials' columns at a time; with V held whole, those of (G V) * G, a
# block of rows at a time (G may be sparse and tall).  G may also be the
# gradient on the regions' windows as window_blocks() gives it, with the
# layout (list(blocks, layout), rows those of the layout's union), where
# the fit holds its covariance as a factor: G X is then formed window by
# window (window_product()), and no sparse matrix at all.
cov_quadratic <- function(fit, G, free) {
  on_windows <- is.list(G) && !is.null(G$blocks)
  v <- numeric(if (on_windows) length(G$layout$rows) else nrow(G))
  if (!is_model_se(fit) && !is.null(fit$cov_factor)) {
    X <- fit$cov_factor[free, , drop = FALSE]
    for (first in seq(1L, ncol(X), by = 4L)) {
      cols <- first:min(ncol(X), first + 3L)
      GX <- if (on_windows) {
        Xc <- matrix(0, length(fit$fixed), length(cols))
        Xc[free, ] <- X[, cols, drop = FALSE]
        window_product(G$blocks, G$layout, Xc)
      } else as.matrix(G %*% X[, cols, drop = FALSE])
      v <- v + rowSums(GX^2)
    }
    return(v)
  }
  if (on_windows) G <- window_gradient(G$theta, G$layout, G$blocks)[, free, drop = FALSE]
  V <- fit_vcov(fit)[free, free, drop = FALSE]
  for (first in seq(1L, nrow(G), by = 16384L)) {
    rows <- first:min(nrow(G), first + 16383L)
    Gb <- G[rows, , drop = FALSE]
    v[rows] <- rowSums(as.matrix(Gb %*% V) * as.matrix(Gb))
  }
  v
}

# A factor X of the covariance, V = X X', np by some number of columns:
# the fit's own where it holds one, otherwise from V's eigenvectors (its
# negative rounding left out); one column of NA where V is not finite.
cov_factor <- function(fit) {
  if (!is_model_se(fit) && !is.null(fit$cov_factor)) return(fit$cov_factor)
  V <- fit_vcov(fit)
  if (!all(is.finite(V))) return(matrix(NA_real_, nrow(V), 1L))
  e <- eigen(V, symmetric = TRUE)
  e$vectors %*% diag(sqrt(pmax(e$values, 0)), length(e$values))
}

# G X for the gradient on the windows (each region's block, window_blocks(),
# over the layout's union) and X with a row for each of the regions'
# parameters: each region's block times its rows of X, added on its
# window's points, region after region.
window_product <- function(blocks, layout, X) {
  out <- matrix(0, length(layout$rows), ncol(X))
  for (r in seq_along(blocks)) {
    if (is.null(blocks[[r]])) next
    p <- layout$pos[[r]]
    out[p, ] <- out[p, ] + blocks[[r]] %*% X[6L * r - 5:0, , drop = FALSE]
  }
  out
}

# tr(V B) over the parameters whose covariance is finite, NA where there
# are none (B the fit's bread): from the factor it is sum(X * (B X)), np T
# numbers and one product with the B in blocks, never np by np.  A fit of one
# image has no sandwich, and none.
cov_bread_trace <- function(fit) {
  if (is_model_se(fit)) return(NA_real_)
  X <- fit$cov_factor
  if (is.null(X)) {
    v <- fit$vcov
    ok <- is.finite(diag(v))
    if (!any(ok) || !all(is.finite(v[ok, ok]))) return(NA_real_)
    return(sum(v[ok, ok] * fit$bread[ok, ok]))
  }
  ok <- rowSums(!is.finite(X)) == 0L
  if (!any(ok)) return(NA_real_)
  Xo <- X[ok, , drop = FALSE]
  sum(Xo * sym_mult(sym_sub(fit$bread, ok), Xo))
}
