# Symmetric matrices, dense or sparse, and their solves.
#
# The search's G' W^-1 G, the bread of the covariance and the blocks of
# both are symmetric: a dense base matrix where the regions are few, a
# symmetric sparse Matrix where each region lives on its own window.  The
# helpers here take either, so that the search, the covariance and the
# checks of what the data determine are written once for both.

is_sparse <- function(H) inherits(H, "sparseMatrix")

sym_diag <- function(H) if (is_sparse(H)) Matrix::diag(H) else diag(H)

sym_sub <- function(H, keep) H[keep, keep, drop = FALSE]

sym_mult <- function(H, x) if (is_sparse(H)) as.vector(H %*% x) else drop(H %*% x)

sym_finite <- function(H) all(is.finite(if (is_sparse(H)) H@x else H))

# diag(s) H diag(s); of a sparse symmetric matrix, on its stored entries.
sym_scale <- function(H, s) {
  if (!is_sparse(H)) return(H * outer(s, s))
  j <- rep.int(seq_len(ncol(H)), diff(H@p))
  H@x <- H@x * (s[H@i + 1L] * s[j])
  H
}

# A sparse Cholesky factor of H + lambda I, or NULL where H + lambda I is
# not (numerically) positive definite; `super` as Matrix::Cholesky() takes
# it (NA: CHOLMOD chooses).
sparse_chol <- function(H, lambda = 0, super = NA) {
  fail <- function(e) NULL
  tryCatch(Matrix::Cholesky(H, perm = TRUE, LDL = FALSE, super = super, Imult = lambda),
           error = fail, warning = fail)
}

# ---- the equilibrated solve ---------------------------------------------------

# The one solve with a symmetric positive definite H: X with
#     (H + lambda diag(d)) X = R,
# through C = D H D, D = diag(1 / sqrt(d)), so that X = D (C + lambda I)^-1 D R.
# d is H's diagonal (or, for the search's damping, the largest diagonal
# seen so far).  Equilibrated, the solve is well conditioned whatever the
# units of the parameters (centres in grid units, amplitudes in the
# millions against correlations below one): unscaled, H can look singular
# when it is only badly scaled.  Dense: an LU solve of C; sparse: CHOLMOD's
# factor with a fill-reducing ordering.  R is a vector or a matrix of
# right-hand sides (the result is of the same shape, without names).
# NULL where C + lambda I is singular or the solution is not finite.
equilibrated_solve <- function(H, R, d, lambda = 0) equilibrated_solver(H, d, lambda)(R)

# The same as a function of R, for several solves with one factor (the
# sparse one is formed once).
equilibrated_solver <- function(H, d, lambda = 0) {
  s <- 1 / sqrt(d)
  if (is_sparse(H)) {
    L <- sparse_chol(sym_scale(H, s), lambda)
    if (is.null(L)) return(function(R) NULL)
    solve_c <- function(b) Matrix::solve(L, b, system = "A")
  } else {
    A <- H * outer(s, s)
    diag(A) <- diag(A) + lambda
    solve_c <- function(b) tryCatch(solve(A, b), error = function(e) NULL)
  }
  function(R) {
    x <- solve_c(R * s)
    if (is.null(x)) return(NULL)
    x <- if (is.matrix(R)) unname(as.matrix(x)) else as.vector(x)
    x <- x * s
    if (!all(is.finite(x))) return(NULL)
    x
  }
}
