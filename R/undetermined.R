# The parameters that the data do not determine: two regions that share
# one bump, a region fixed on top of another, a spread the data say nothing
# about.  Along such a direction the bread B = G' W^-1 G is singular, or so
# nearly that its inverse is rounding: the search's decrement and the
# standard errors of every parameter coupled to it would be Inf or finite
# nonsense.  They are found once, here, for the search's convergence test
# and for the standard errors, so that only they are set aside and the rest
# of the fit keeps its standard errors (those of the identified part, as if
# the undetermined parameters were held at their estimates).
#
# The rule is scale-free: B equilibrated to unit diagonal, C = D^-1 B D^-1,
# whose largest pivot is 1, has a pivot of its Cholesky factorisation
# below 1e-10 (or cannot be factorised).  A pivot bounds the smallest
# eigenvalue from above, so a small one is a direction of C below 1e-10 of
# its largest; that direction is found from the eigenvectors of C over the
# group of regions around the pivot (on the dense path, of the whole C,
# which is small there; on the windows, of the pivot's group, and in a
# large group the pivot's region and the regions most strongly coupled to
# it, never the whole bread), and the
# parameters that move along it are the undetermined ones.  An eigenvector
# of a principal block of C with a small eigenvalue is, padded with zeros,
# a direction of the whole C at least as poorly determined, so a group
# never flags a parameter that the whole bread determines.  The
# factorisation is repeated without them until every pivot passes.
.tdq_undetermined_tol <- 1e-10
# A parameter moves along a null direction where its share of the
# direction's unit length, squared, is above this: well above the rounding
# of an eigenvector, well below any genuine part in it.
.tdq_null_loading <- 1e-8
# The regions taken with a pivot's region on the windows: at most this
# many, those whose parameters' correlations with it (in C) are largest,
# and only those above .tdq_group_coupling.
.tdq_group_max <- 24L
.tdq_group_coupling <- 1e-3

# Which of the parameters of a symmetric B (dense, sparse or in blocks)
# the data do not determine, as a logical vector; `region` gives each
# parameter's region (for the groups on the windows, which `local` asks
# for: the directions looked for around a weak pivot rather than in all of
# B).  Parameters with a zero or non-finite diagonal are undetermined
# outright.
undetermined <- function(B, region, local = is_sparse(B)) {
  if (is_blocks(B)) return(blocks_undetermined(B, region))
  np <- nrow(B)
  out <- logical(np)
  if (!np) return(out)
  d <- sym_diag(B)
  out <- !(is.finite(d) & d > 0)
  keep <- which(!out)
  C <- if (length(keep)) sym_scale(sym_sub(B, keep), 1 / sqrt(d[keep]))
  rounds <- 0L
  while (length(keep) && rounds < np) {
    rounds <- rounds + 1L
    bad <- weak_pivots(C)
    if (!length(bad)) break
    flag <- null_parameters(C, bad, region[keep], local)
    out[keep[flag]] <- TRUE
    left <- !flag
    keep <- keep[left]
    C <- sym_sub(C, left)
  }
  out
}

# The columns of a unit-diagonal C whose Cholesky pivots are below the
# tolerance.  Dense: LAPACK's pivoted Cholesky, which stops at the first
# pivot below the tolerance (the columns it did not reach are the weak
# ones).  Sparse: CHOLMOD's simplicial factor with its fill-reducing
# ordering, whose columns each begin with their pivot's square root, of C
# shifted by half the tolerance so that a direction singular to rounding
# (or below 0 by rounding) does not stop the factorisation: a pivot of
# C + delta I is delta more than C's would be.  A bread is positive
# semi-definite, so where even that breaks down the shift is raised.
weak_pivots <- function(C) {
  n <- nrow(C)
  tol <- .tdq_undetermined_tol
  if (!is_sparse(C)) {
    R <- suppressWarnings(chol(C, pivot = TRUE, tol = tol))
    rank <- attr(R, "rank")
    piv <- attr(R, "pivot")
    return(if (rank < n) piv[(rank + 1L):n] else integer(0))
  }
  delta <- tol / 2
  repeat {
    L <- sparse_chol(C, delta, super = FALSE)
    if (!is.null(L) || delta >= 1) break
    delta <- delta * 100
  }
  if (is.null(L)) return(seq_len(n))
  pivot <- L@x[L@p[-(n + 1L)] + 1L]^2 - delta
  (L@perm + 1L)[!(pivot >= tol * max(pivot))]
}

# The parameters of C that move along its directions below the tolerance,
# found on the group around the weak columns `bad` (all of C where it is
# dense).  Where the group shows no such direction, the weak columns
# themselves: their pivots say that each is, to rounding, a combination of
# the columns eliminated before it.
null_parameters <- function(C, bad, region, local = is_sparse(C)) {
  group <- if (local) pivot_group(C, bad, region) else seq_len(nrow(C))
  A <- as.matrix(sym_sub(C, group))
  e <- eigen(A, symmetric = TRUE)
  null <- e$values < .tdq_undetermined_tol * max(e$values)
  flag <- logical(nrow(C))
  if (any(null)) flag[group] <- rowSums(e$vectors[, null, drop = FALSE]^2) > .tdq_null_loading
  if (!any(flag)) flag[bad] <- TRUE
  flag
}

# The parameters of the regions of the weak columns and of the regions
# most strongly coupled to them in C.
pivot_group <- function(C, bad, region) {
  own <- unique(region[bad])
  cols <- which(region %in% own)
  Ct <- sym_triplets(C)
  i <- Ct$i
  j <- Ct$j
  x <- abs(Ct$x)
  # stored as one triangle: each entry couples its row's and its column's
  # regions both ways
  hit <- (j %in% cols & !(region[i] %in% own)) | (i %in% cols & !(region[j] %in% own))
  other <- ifelse(j[hit] %in% cols, region[i[hit]], region[j[hit]])
  strength <- tapply(x[hit], other, max)
  strength <- strength[strength > .tdq_group_coupling]
  near <- as.integer(names(sort(strength, decreasing = TRUE)))
  near <- utils::head(near, .tdq_group_max - length(own))
  which(region %in% c(own, near))
}

# undetermined() of a matrix in blocks.  A bread is positive
# semi-definite, so a direction that a group's block does not determine is
# one of the whole matrix (its border's entries along it vanish), and each
# group is looked at on its own, a large one around its weak pivots only.
# The border (a background) is then taken through its Schur complement S
# over what the groups determine: a direction v of S below the tolerance
# is the direction (-A^-1 E v, v) of the whole, of no larger Rayleigh
# quotient, and the parameters that move along it are set aside, until S
# passes.
blocks_undetermined <- function(B, region) {
  out <- logical(B$n)
  for (g in seq_along(B$groups)) {
    idx <- B$groups[[g]]
    A <- B$blocks[[g]]
    out[idx] <- undetermined(A, region[idx], local = is_sparse(A) || nrow(A) > 6L * .tdq_group_max)
  }
  nb <- length(B$border)
  if (!nb) return(out)
  d <- sym_diag(B)
  out[B$border] <- !(is.finite(d[B$border]) & d[B$border] > 0)
  for (round in seq_len(nb)) {
    keep <- which(!out)
    C <- sym_scale(sym_sub(B, keep), 1 / sqrt(d[keep]))
    if (!length(C$border)) break
    groups <- C
    groups$border <- integer(0)
    fc <- blocks_factor(groups)
    if (is.null(fc)) break
    sc <- border_schur(C, fc)
    if (!length(weak_pivots(sc$S))) break
    e <- eigen(sc$S, symmetric = TRUE)
    null <- e$values < .tdq_undetermined_tol
    flag <- logical(length(keep))
    if (any(null)) {
      V <- e$vectors[, null, drop = FALSE]
      X <- -sc$AiE %*% V
      X[C$border, ] <- V
      flag <- rowSums(sweep(X^2, 2L, colSums(X^2), "/")) > .tdq_null_loading
    }
    if (!any(flag)) flag[C$border[weak_pivots(sc$S)]] <- TRUE
    out[keep[flag]] <- TRUE
  }
  out
}

# The warning that names the regions whose parameters were set aside.  A
# region whose spreads (in `theta`, the fit's parameters) both shrank
# below half a grid point sits on a single point: in one image a hot pixel
# or a cosmic ray takes a region so, and the warning says that rather than
# suggest a blend.
warn_undetermined <- function(names_out, theta = NULL) {
  regions <- unique(as.integer(sub("^.*\\.", "", names_out)))
  regions <- regions[!is.na(regions)]
  narrow <- if (!is.null(theta) && length(regions))
    regions[theta[6L * regions - 3L] < 0.5 & theta[6L * regions - 2L] < 0.5]
  hint <- if (length(narrow) && length(narrow) == length(regions)) {
    "narrower than a grid point: a hot pixel or a cosmic ray? leave it out with `mask`"
  } else if (length(narrow)) {
    sprintf("a blend of regions that the data cannot separate? region%s %s narrower than a grid point: a hot pixel or a cosmic ray? leave it out with `mask`",
            if (length(narrow) > 1L) "s" else "", paste(narrow, collapse = ", "))
  } else "a blend of regions that the data cannot separate?"
  tdq_warn(sprintf(paste("tdq_fit(): the data do not determine %s of region%s %s (%s); their standard",
                         "errors are NA, the others' are those of the rest of the fit"),
                   paste(names_out, collapse = ", "), if (length(regions) > 1L) "s" else "",
                   paste(regions, collapse = ", "), hint), class = "tdq_undetermined")
}
