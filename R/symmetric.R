# Symmetric matrices, dense, sparse or in blocks, and their solves.
#
# The search's G' W^-1 G, the bread of the covariance and the blocks of
# both are symmetric: a dense base matrix where the regions are few, and
# on the windows of many regions a matrix in blocks (below) whose blocks
# are dense where their groups are small and symmetric sparse Matrix
# objects where a group is large.  The helpers here take any of them, so
# that the search, the covariance and the checks of what the data
# determine are written once for all.
#
# The blocks: on the windows, the block of G' W^-1 G of regions r and s is
# non-zero only where their windows overlap, so the matrix is block
# diagonal over the connected groups of the graph of overlapping pairs
# (window_pairs()), bordered by the few columns of a fitted background,
# which meet every region.  A "tdq_blocks" object holds
#   n       the order of the matrix;
#   groups  a list of the positions of each block's parameters (those of
#           a connected group, or of several small ones that share a
#           block, block diagonal within);
#   blocks  each block, symmetric, over those positions in order;
#   border  the positions of the bordering parameters (none, or the
#           background's), in no group;
#   edge    the matrix's columns of the border, n by length(border);
#   dimnames as a matrix's.
# A solve factorises each group on its own and the border through its
# Schur complement, so that most fits never form a sparse matrix at all,
# and the fill of one group never meets another's.

is_sparse <- function(H) inherits(H, "sparseMatrix")

is_blocks <- function(H) inherits(H, "tdq_blocks")

new_blocks <- function(n, groups, blocks, border = integer(0), edge = NULL, dimnames = NULL)
  structure(list(n = as.integer(n), groups = groups, blocks = blocks, border = as.integer(border),
                 edge = edge, dimnames = dimnames), class = "tdq_blocks")

# The matrix in blocks with `fun` applied to every group's block and
# `edge_fun` to the border's columns.
blocks_apply <- function(H, fun, edge_fun = NULL) {
  H$blocks <- lapply(seq_along(H$blocks), function(g) fun(H$blocks[[g]], H$groups[[g]]))
  if (length(H$border) && !is.null(edge_fun)) H$edge <- edge_fun(H$edge)
  H
}

# The dense matrix, for what needs it whole (tdq_bread(), a product with
# rows and columns apart).
as.matrix.tdq_blocks <- function(x, ...) {
  out <- matrix(0, x$n, x$n, dimnames = x$dimnames)
  for (g in seq_along(x$groups)) out[x$groups[[g]], x$groups[[g]]] <- as.matrix(x$blocks[[g]])
  if (length(x$border)) {
    out[, x$border] <- x$edge
    out[x$border, ] <- t(x$edge)
  }
  out
}

dim.tdq_blocks <- function(x) c(x$n, x$n)

print.tdq_blocks <- function(x, ...) {
  sizes <- lengths(x$groups)
  nb <- length(x$border)
  cat(sprintf("A symmetric %d by %d matrix in %d diagonal %s (the largest %d by %d)%s\n", x$n, x$n,
              length(sizes), ngettext(length(sizes), "block", "blocks"), max(0L, sizes), max(0L, sizes),
              if (nb) sprintf(", bordered by %d %s", nb, ngettext(nb, "column", "columns")) else ""))
  invisible(x)
}

dimnames.tdq_blocks <- function(x) x$dimnames

`dimnames<-.tdq_blocks` <- function(x, value) {
  x$dimnames <- if (is.null(value)) NULL else lapply(value, function(v) if (is.null(v)) v else as.character(v))
  x
}

# x[i, i] is the matrix in blocks over those parameters (sym_sub()); any
# other indexing is that of the dense matrix.
`[.tdq_blocks` <- function(x, i, j, ..., drop = TRUE) {
  if (missing(i) && missing(j)) return(x)
  as_pos <- function(v) if (is.character(v)) match(v, x$dimnames[[1L]]) else seq_len(x$n)[v]
  if (!missing(i) && !missing(j)) {
    at <- as_pos(i)
    if (identical(at, as_pos(j)) && !anyNA(at) && !anyDuplicated(at) && (!drop || length(at) != 1L))
      return(sym_sub(x, at))
  }
  as.matrix(x)[i, j, drop = drop]
}

sym_diag <- function(H) {
  if (is_sparse(H)) return(Matrix::diag(H))
  if (!is_blocks(H)) return(diag(H))
  d <- numeric(H$n)
  for (g in seq_along(H$groups)) d[H$groups[[g]]] <- sym_diag(H$blocks[[g]])
  if (length(H$border)) d[H$border] <- H$edge[cbind(H$border, seq_along(H$border))]
  d
}

# H over the parameters `keep` (positions or a logical vector), in that
# order.  In blocks, each group keeps its block over those of its
# parameters that stay, and a group that loses them all goes.
sym_sub <- function(H, keep) {
  if (!is_blocks(H)) return(H[keep, keep, drop = FALSE])
  if (is.logical(keep)) keep <- which(keep)
  map <- integer(H$n)
  map[keep] <- seq_along(keep)
  groups <- blocks <- vector("list", length(H$groups))
  for (g in seq_along(H$groups)) {
    at <- map[H$groups[[g]]]
    stay <- which(at > 0L)
    if (!length(stay)) next
    groups[[g]] <- at[stay]
    blocks[[g]] <- if (length(stay) == length(at)) H$blocks[[g]] else sym_sub(H$blocks[[g]], stay)
  }
  live <- !vapply(groups, is.null, TRUE)
  nb <- map[H$border]
  kb <- which(nb > 0L)
  new_blocks(length(keep), groups[live], blocks[live], nb[kb],
             if (length(kb)) H$edge[keep, kb, drop = FALSE],
             if (!is.null(H$dimnames)) lapply(H$dimnames, function(v) v[keep]))
}

# H x for a vector x, or H X for a matrix X (of a sparse H, as a vector).
sym_mult <- function(H, x) {
  if (is_sparse(H)) return(as.vector(H %*% x))
  if (!is_blocks(H)) return(drop(H %*% x))
  X <- unname(as.matrix(x))
  Y <- matrix(0, H$n, ncol(X))
  for (g in seq_along(H$groups)) {
    idx <- H$groups[[g]]
    Y[idx, ] <- as.matrix(H$blocks[[g]] %*% X[idx, , drop = FALSE])
  }
  if (length(H$border)) {
    Y <- Y + H$edge %*% X[H$border, , drop = FALSE]
    Y[H$border, ] <- crossprod(H$edge, X)
  }
  if (is.matrix(x)) Y else Y[, 1L]
}

sym_finite <- function(H) {
  if (is_sparse(H)) return(all(is.finite(H@x)))
  if (!is_blocks(H)) return(all(is.finite(H)))
  all(vapply(H$blocks, sym_finite, TRUE)) && all(is.finite(H$edge))
}

# diag(s) H diag(s); of a sparse symmetric matrix, on its stored entries.
sym_scale <- function(H, s) {
  if (is_blocks(H))
    return(blocks_apply(H, function(B, idx) sym_scale(B, s[idx]), function(E) E * outer(s, s[H$border])))
  if (!is_sparse(H)) return(H * outer(s, s))
  j <- rep.int(seq_len(ncol(H)), diff(H@p))
  H@x <- H@x * (s[H@i + 1L] * s[j])
  H
}

# H / v for one number v, entry by entry.
sym_divide <- function(H, v) {
  if (!is_blocks(H)) return(H / v)
  blocks_apply(H, function(B, idx) B / v, function(E) E / v)
}

# The entries of H on and above the diagonal that may be non-zero, as
# positions i, j and values x (of a matrix in blocks, each block's entries
# on and above its own diagonal, and the border's columns with their
# corner once).  With `within`, a label for each position (its region),
# only the entries between positions of one label, zeros too: a dense
# group of sixty regions holds 65,000 entries on and above its diagonal
# and only 1,260 of them lie within a region's own block, read where they
# are.
sym_triplets <- function(H, within = NULL) {
  if (is_sparse(H)) {
    Ht <- methods::as(H, "TsparseMatrix")
    up <- Ht@i <= Ht@j
    if (!is.null(within)) up <- up & within[Ht@i + 1L] == within[Ht@j + 1L]
    return(list(i = Ht@i[up] + 1L, j = Ht@j[up] + 1L, x = Ht@x[up]))
  }
  if (!is_blocks(H)) {
    if (!is.null(within)) {
      p <- label_pairs(within)
      return(list(i = p$a, j = p$b, x = H[cbind(p$a, p$b)]))
    }
    up <- which(upper.tri(H, diag = TRUE) & H != 0, arr.ind = TRUE)
    return(list(i = unname(up[, 1L]), j = unname(up[, 2L]), x = H[up]))
  }
  parts <- if (is.null(within)) group_triplets(H) else labelled_group_triplets(H, within)
  nb <- length(H$border)
  if (nb) {
    i <- rep.int(seq_len(H$n), nb)
    col <- rep(seq_len(nb), each = H$n)
    row_b <- match(i, H$border)
    keep <- is.na(row_b) | row_b <= col
    if (!is.null(within)) keep <- keep & within[i] == within[H$border[col]]
    parts <- c(parts, list(list(i = i[keep], j = H$border[col[keep]], x = as.vector(H$edge)[keep])))
  }
  list(i = unlist(lapply(parts, `[[`, "i")), j = unlist(lapply(parts, `[[`, "j")),
       x = unlist(lapply(parts, `[[`, "x")))
}

# Each group's entries on and above its block's diagonal (a dense block's
# entries all, zeros too: the places on and above the diagonal of an m by
# m block are found once for every m), as triplets in H's positions.
group_triplets <- function(H) {
  at <- list()
  lapply(seq_along(H$groups), function(g) {
    B <- H$blocks[[g]]
    idx <- H$groups[[g]]
    if (is_sparse(B)) {
      t <- sym_triplets(B)
      return(list(i = idx[t$i], j = idx[t$j], x = t$x))
    }
    m <- length(idx)
    up <- at[[as.character(m)]]
    if (is.null(up)) {
      u <- which(upper.tri(diag(m), diag = TRUE))
      up <- list(u = u, i = (u - 1L) %% m + 1L, j = (u - 1L) %/% m + 1L)
      at[[as.character(m)]] <<- up
    }
    list(i = idx[up$i], j = idx[up$j], x = B[up$u])
  })
}

# The same, only between positions of one label (`within`): the pairs are
# found once for all the groups (a label's positions all lie in one group,
# as a region's parameters do), each dense block then read in one go.
labelled_group_triplets <- function(H, within) {
  sizes <- lengths(H$groups)
  grp <- integer(H$n)
  loc <- integer(H$n)
  grp[unlist(H$groups)] <- rep(seq_along(sizes), sizes)
  loc[unlist(H$groups)] <- sequence(sizes)
  p <- label_pairs(within)
  keep <- grp[p$a] > 0L & grp[p$a] == grp[p$b]
  a <- p$a[keep]
  b <- p$b[keep]
  by <- split(seq_along(a), grp[a])
  lapply(names(by), function(g) {
    e <- by[[g]]
    B <- H$blocks[[as.integer(g)]]
    if (is_sparse(B)) {
      idx <- H$groups[[as.integer(g)]]
      t <- sym_triplets(B, within[idx])
      return(list(i = idx[t$i], j = idx[t$j], x = t$x))
    }
    list(i = a[e], j = b[e], x = B[cbind(loc[a[e]], loc[b[e]])])
  })
}

# The pairs of positions a <= b that share a label: each position paired
# with every position of its label, found from the runs of the labels in
# order.
label_pairs <- function(labels) {
  o <- order(labels)
  n <- rle(labels[o])$lengths
  len <- rep(n, n)
  first <- rep(cumsum(n) - n + 1L, n)
  a <- rep(seq_along(o), len)
  b <- o[rep(first, len) + seq_along(a) - rep(cumsum(len) - len, len) - 1L]
  a <- o[a]
  up <- a <= b
  list(a = a[up], b = b[up])
}

# A sparse Cholesky factor of H + lambda I, or NULL where H + lambda I is
# not (numerically) positive definite; `super` as Matrix::Cholesky() takes
# it (NA: CHOLMOD chooses).
sparse_chol <- function(H, lambda = 0, super = NA) {
  fail <- function(e) NULL
  tryCatch(Matrix::Cholesky(H, perm = TRUE, LDL = FALSE, super = super, Imult = lambda),
           error = fail, warning = fail)
}

# ---- factors of a matrix in blocks --------------------------------------------

# The Cholesky factor of a symmetric block plus lambda I, dense (R with
# R' R, as chol() gives it) or sparse (CHOLMOD's), or NULL where it is not
# (numerically) positive definite.
block_chol <- function(A, lambda = 0) {
  if (is_sparse(A)) return(sparse_chol(A, lambda))
  if (lambda != 0) diag(A) <- diag(A) + lambda
  tryCatch(chol(A), error = function(e) NULL)
}

# A^-1 B from A's factor of block_chol(), B a matrix.
chol_solve <- function(f, B) {
  if (is.matrix(f)) return(backsolve(f, backsolve(f, B, transpose = TRUE)))
  as.matrix(Matrix::solve(f, B, system = "A"))
}

# diag(A^-1) of an m by m A from its factor of block_chol().  Dense:
# the row sums of R^-1 squared.  Sparse, with A = P' L L' P,
# (A^-1)_jj = || L^-1 P e_j ||^2, a block of columns at a time, so that
# each block costs one solve with L alone and holds m by 256 numbers.
chol_inverse_diag <- function(f, m) {
  if (is.matrix(f)) return(rowSums(backsolve(f, diag(m))^2))
  out <- numeric(m)
  for (first in seq(1L, m, by = 256L)) {
    cols <- first:min(m, first + 255L)
    E <- Matrix::sparseMatrix(i = cols, j = seq_along(cols), x = 1, dims = c(m, length(cols)))
    Y <- Matrix::solve(f, Matrix::solve(f, E, system = "P"), system = "L")
    out[cols] <- Matrix::colSums(Y^2)
  }
  out
}

# The factor of C + lambda I for C in blocks: each group's block
# factorised on its own, and, where C has a border, the factor of the
# border's Schur complement
#     S = C_bb + lambda I - E' (C_gg + lambda I)^-1 E,
# E the border's columns in the groups' rows, with A^-1 E kept for the
# solves: the background's few parameters cost nb solves with the groups'
# factors and one nb by nb factor, and the groups never meet.  NULL where
# a block or S is not (numerically) positive definite.
blocks_factor <- function(C, lambda = 0) {
  fac <- vector("list", length(C$groups))
  for (g in seq_along(fac)) {
    # checked before it is stored: a NULL assigned into a list drops the
    # element, and the last group's failure would be an index error
    f <- block_chol(C$blocks[[g]], lambda)
    if (is.null(f)) return(NULL)
    fac[[g]] <- f
  }
  out <- structure(list(n = C$n, groups = C$groups, fac = fac, border = C$border),
                   class = "tdq_blocks_factor")
  if (!length(C$border)) return(out)
  sc <- border_schur(C, out)
  out$E <- sc$E
  out$AiE <- sc$AiE
  out$schur <- block_chol(sc$S, lambda)
  if (is.null(out$schur)) return(NULL)
  out
}

# The border's Schur complement S of C over the groups' factors `fc`
# (of C + lambda I: S is then that of C_bb less the groups' part, the
# lambda of the border's own block to be added), E and A^-1 E.
border_schur <- function(C, fc) {
  E <- C$edge
  E[C$border, ] <- 0
  AiE <- groups_solve(fc, E)
  S <- C$edge[C$border, , drop = FALSE] - crossprod(E, AiE)
  list(S = (S + t(S)) / 2, E = E, AiE = AiE)
}

# The groups' solves for an n by m matrix B (0 in the border's rows).
groups_solve <- function(fc, B) {
  X <- matrix(0, nrow(B), ncol(B))
  for (g in seq_along(fc$groups)) {
    idx <- fc$groups[[g]]
    X[idx, ] <- chol_solve(fc$fac[[g]], B[idx, , drop = FALSE])
  }
  X
}

# (C + lambda I)^-1 B for the factor of blocks_factor(); B a vector or a
# matrix, the result of the same shape.
blocks_factor_solve <- function(fc, B) {
  one <- !is.matrix(B)
  B <- as.matrix(B)
  X <- groups_solve(fc, B)
  if (length(fc$border)) {
    xb <- chol_solve(fc$schur, B[fc$border, , drop = FALSE] - crossprod(fc$E, X))
    X <- X - fc$AiE %*% xb
    X[fc$border, ] <- xb
  }
  if (one) X[, 1L] else X
}

# diag((C + lambda I)^-1) for the factor of blocks_factor(): each group's
# own, plus, where there is a border, diag(A^-1 E S^-1 E' A^-1), and
# diag(S^-1) in the border's places.
blocks_inverse_diag <- function(fc) {
  d <- numeric(fc$n)
  for (g in seq_along(fc$groups)) d[fc$groups[[g]]] <- chol_inverse_diag(fc$fac[[g]], length(fc$groups[[g]]))
  if (length(fc$border)) {
    Ri <- backsolve(fc$schur, diag(length(fc$border)))
    d <- d + rowSums((fc$AiE %*% Ri)^2)
    d[fc$border] <- rowSums(Ri^2)
  }
  d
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
# factor with a fill-reducing ordering; in blocks, blocks_factor().  R is
# a vector or a matrix of right-hand sides (the result is of the same
# shape, without names).  NULL where C + lambda I is singular or the
# solution is not finite.
equilibrated_solve <- function(H, R, d, lambda = 0) equilibrated_solver(H, d, lambda)(R)

# The same as a function of R, for several solves with one factor (the
# sparse one, and those in blocks, formed once).
equilibrated_solver <- function(H, d, lambda = 0) {
  s <- 1 / sqrt(d)
  if (is_blocks(H)) {
    fc <- blocks_factor(sym_scale(H, s), lambda)
    if (is.null(fc)) return(function(R) NULL)
    solve_c <- function(b) blocks_factor_solve(fc, b)
  } else if (is_sparse(H)) {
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
