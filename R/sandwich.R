# The sandwich estimator of the fit's covariance, B^-1 M B^-1, in its
# parts: the bread B, the scores (estfun), the middle term M (meat) by each
# of its three routes, and the covariance.  The search forms the bread
# too, as its approximation of the Hessian of the sum of squares.

# ---- the bread ----------------------------------------------------------------

# G' W^-1 G.  Dense: with one weight for every point this is R's symmetric
# cross-product (half the work of a general product); otherwise blocks of
# rows scaled by 1 / sqrt(w) keep the scaled copy small.  Sparse: the
# cross-product of G with its rows scaled, a symmetric sparse matrix.
bread_dense <- function(G, w) {
  if (is_sparse(G)) {
    if (all(w == w[1L])) return(Matrix::crossprod(G) / w[1L])
    G@x <- G@x / sqrt(w[G@i + 1L])
    return(Matrix::crossprod(G))
  }
  if (all(w == w[1L])) return(crossprod(G) / w[1L])
  n <- nrow(G)
  np <- ncol(G)
  sw <- 1 / sqrt(w)
  rows <- max(1L, as.integer(2^20 %/% np))
  H <- matrix(0, np, np)
  for (first in seq(1L, n, by = rows)) {
    i <- first:min(n, first + rows - 1L)
    H <- H + crossprod(G[i, , drop = FALSE] * sw[i])
  }
  H
}

# G' W^-1 G from the regions' blocks as a symmetric sparse matrix: a block
# for each region from its own window, and one for each pair of regions
# from the points where their windows overlap, written into the pattern
# of the layout's pairs.
bread_windows <- function(blocks, layout) {
  pr <- layout$pairs
  w <- layout$w
  # One weight for every point (the usual case) is divided out once, at
  # the end, instead of scaling every block.
  w1 <- if (length(w) && all(w == w[1L])) w[1L]
  sw <- if (is.null(w1)) 1 / sqrt(w)
  own <- lapply(seq_along(blocks), function(r) {
    if (is.null(blocks[[r]])) return(numeric(21L))
    G <- if (is.null(w1)) blocks[[r]] * sw[layout$pos[[r]]] else blocks[[r]]
    crossprod(G)[pr$upper]
  })
  both <- lapply(seq_along(pr$a), function(q) {
    Gb <- blocks[[pr$b[q]]][pr$rb[[q]], , drop = FALSE]
    crossprod(blocks[[pr$a[q]]][pr$ra[[q]], , drop = FALSE],
              if (is.null(w1)) Gb / w[pr$at[[q]]] else Gb)
  })
  H <- pr$pattern
  H@x <- c(unlist(own), unlist(both))[pr$order]
  if (is.null(w1)) H else H / w1
}

# ---- the library's middle term from a matrix in memory, for users ----------

meat_dimnames <- function(grad) {
  nm <- colnames(grad)
  list(nm, nm)
}

tdq_meat <- function(grad, weights, rcross, rescaled = FALSE) {
  grad <- as_grad(grad)
  n <- nrow(grad)
  np <- ncol(grad)
  w <- as_weights(weights, "weights", n)
  rescaled <- as_flag(rescaled, "rescaled")
  check_int_size(as.double(n) * n, sprintf("`rcross` for the %d rows of `grad` is %d by %d", n, n, n))
  rcross <- as_real_matrix(rcross, "rcross", n, n)
  # In the caller's units wherever the library's arithmetic stays in
  # double range in them (the same bits as ever); otherwise on inputs
  # scaled by powers of two (see R/scaling.R), the middle term scaled back
  # and the rescaled matrix left in the scaled units, with its exponent.
  if (library_in_range(log2_top(grad), w, log2_top(rcross), n)) {
    res <- c_inner_sandwich(grad, w, rcross, n, np)
    check_finite_result(res$meat, "the middle term")
    back <- res$meat
    pow2 <- NULL
  } else {
    eg <- top_exponent(grad)
    ek <- top_exponent(rcross)
    ew <- weight_exponent(w)
    res <- c_inner_sandwich(times_pow2(grad, -eg), times_pow2(w, -ew), times_pow2(rcross, -ek), n, np)
    check_finite_result(res$meat, "the middle term")
    back <- check_scaled_back(res$meat, times_pow2(res$meat, 2 * eg + ek - 2 * ew), "the middle term")
    pow2 <- 2 * ew - ek
  }
  meat <- matrix(back, np, np, dimnames = meat_dimnames(grad))
  if (!rescaled) return(meat)
  v <- matrix(res$rcross, n, n)
  attr(v, "pow2") <- pow2
  list(meat = meat, rescaled = v)
}
