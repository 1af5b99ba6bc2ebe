# Labels that hold across a study.  tdq_fit() numbers the regions it
# finds by their peaks' heights, so two subjects' "region 1" can be two
# different blobs; tdq_match() renumbers a fit's regions to the nearest
# rows of a reference table (by their centres, each row used once, the
# assignment of least total distance), matched regions in the order of
# the reference's rows and unmatched ones last.  Everything a fit holds
# per parameter is permuted with them, so the fit stays a fit.

# The reference's centres: a fit, a table of regions (with columns x0 and
# y0), or a matrix of two columns.
as_reference <- function(reference, arg = "reference") {
  if (inherits(reference, "tdq_fit")) reference <- reference$regions
  ok <- (is.data.frame(reference) && all(c("x0", "y0") %in% names(reference))) ||
    (is_real(reference) && is.matrix(reference) && ncol(reference) == 2L)
  if (!ok || !NROW(reference))
    tdq_stop(arg, "a fit, a table of regions with columns x0 and y0, or a matrix of two columns (x0, y0)",
             reference)
  xy <- if (is.data.frame(reference)) cbind(reference$x0, reference$y0) else reference
  if (!is_real(xy) || !all(is.finite(xy)))
    tdq_stop(arg, "centres x0 and y0 that are finite numbers")
  matrix(as.double(xy), ncol = 2L)
}

# The least-cost assignment of the rows of C (n by m, n <= m) to distinct
# columns: the shortest augmenting path form of the Hungarian method,
# exact, O(n^2 m).  Returns the column of each row.
assign_rows <- function(C) {
  n <- nrow(C)
  m <- ncol(C)
  # index 1 of u, v, p and way stands for the method's 0: no row, no column
  u <- numeric(n + 1L)
  v <- numeric(m + 1L)
  p <- integer(m + 1L)
  way <- integer(m + 1L)
  for (i in seq_len(n)) {
    p[1L] <- i
    j0 <- 0L
    minv <- rep(Inf, m + 1L)
    used <- rep(FALSE, m + 1L)
    repeat {
      used[j0 + 1L] <- TRUE
      i0 <- p[j0 + 1L]
      delta <- Inf
      j1 <- 0L
      for (j in seq_len(m)) {
        if (used[j + 1L]) next
        cur <- C[i0, j] - u[i0 + 1L] - v[j + 1L]
        if (cur < minv[j + 1L]) {
          minv[j + 1L] <- cur
          way[j + 1L] <- j0
        }
        if (minv[j + 1L] < delta) {
          delta <- minv[j + 1L]
          j1 <- j
        }
      }
      for (j in 0:m) {
        if (used[j + 1L]) {
          u[p[j + 1L] + 1L] <- u[p[j + 1L] + 1L] + delta
          v[j + 1L] <- v[j + 1L] - delta
        } else {
          minv[j + 1L] <- minv[j + 1L] - delta
        }
      }
      j0 <- j1
      if (p[j0 + 1L] == 0L) break
    }
    repeat {
      j1 <- way[j0 + 1L]
      p[j0 + 1L] <- p[j1 + 1L]
      j0 <- j1
      if (j0 == 0L) break
    }
  }
  out <- integer(n)
  for (j in seq_len(m)) if (p[j + 1L] != 0L) out[p[j + 1L]] <- j
  out
}

# For each of the k centres `a`, the row of `b` it is matched to (NA for
# none): as many pairs within `max_distance` as can be made, and among
# those the least total distance.  Pairs beyond it cost more than all the
# others together, so that the assignment takes one only where it must,
# and it is then undone.
match_centres <- function(a, b, max_distance) {
  D <- sqrt(outer(a[, 1L], b[, 1L], "-")^2 + outer(a[, 2L], b[, 2L], "-")^2)
  far <- D > max_distance
  C <- D
  C[far] <- 2 * sum(D[!far]) + 1
  rows <- nrow(a) <= nrow(b)
  col <- if (rows) assign_rows(C) else {
    back <- assign_rows(t(C))
    out <- rep(NA_integer_, nrow(a))
    out[back] <- seq_along(back)
    out
  }
  col[!is.na(col) & far[cbind(seq_len(nrow(a)), ifelse(is.na(col), 1L, col))]] <- NA_integer_
  col
}

tdq_match <- function(fit, reference, max_distance = Inf) {
  fit <- as_fit(fit)
  ref <- as_reference(reference)
  if (!is_real(max_distance) || length(max_distance) != 1L || is.na(max_distance) || max_distance <= 0)
    tdq_stop("max_distance", "a single number above 0 (Inf: any distance), in grid units", max_distance)
  regions <- fit$regions
  to <- match_centres(cbind(regions$x0, regions$y0), ref, max_distance)
  # matched regions in the reference's order, then the others as they were
  order <- c(which(!is.na(to))[order(to[!is.na(to)])], which(is.na(to)))
  out <- permute_regions(fit, order)
  out$match <- to[order]
  out
}

# The fit with its regions in the order `order` (new region i is old
# region order[i]): every per-parameter vector, row and column permuted,
# the parameter names (which number the regions) kept in place.
permute_regions <- function(fit, order) {
  k <- nrow(fit$regions)
  np <- length(fit$coefficients)
  idx <- c(as.vector(outer(1:6, 6L * (order - 1L), "+")), seq_len(np)[-seq_len(6L * k)])
  nm <- names(fit$coefficients)
  vec <- function(v) if (is.null(v)) v else stats::setNames(v[idx], nm)
  mat_both <- function(M) {
    if (is.null(M)) return(M)
    M <- M[idx, idx, drop = FALSE]
    dimnames(M) <- list(nm, nm)
    M
  }
  mat_rows <- function(M) {
    if (is.null(M)) return(M)
    cols <- colnames(M)
    M <- M[idx, , drop = FALSE]
    dimnames(M) <- list(nm, cols)
    M
  }
  rows <- function(tab) {
    if (is.null(tab)) return(tab)
    tab <- tab[order, , drop = FALSE]
    rownames(tab) <- NULL
    tab
  }
  for (f in c("coefficients", "fixed", "lower", "upper", "at_bound")) fit[f] <- list(vec(fit[[f]]))
  for (f in c("vcov", "bread", "meat")) fit[f] <- list(mat_both(fit[[f]]))
  for (f in c("cov_factor", "scores")) fit[f] <- list(mat_rows(fit[[f]]))
  for (f in c("regions", "se", "start")) fit[f] <- list(rows(fit[[f]]))
  if (!is.null(fit$match)) fit$match <- fit$match[order]
  fit
}
