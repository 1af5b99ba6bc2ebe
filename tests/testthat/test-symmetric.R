# The one equilibrated solve that the search's steps, the start's steps and
# the covariance share.

test_that("the equilibrated solve is right at any scale of the parameters, dense or sparse, and NULL where singular", {
  solve_eq <- tdqS4:::equilibrated_solve
  withr::with_seed(7, {
    A <- crossprod(matrix(rnorm(40 * 6), 40, 6))
    b <- rnorm(6)
    R <- matrix(rnorm(18), 6, 3)
  })
  # parameters whose units differ by 2^50: unscaled, H looks singular
  scale <- 2^c(-20, 0, 10, 30, -5, 3)
  H <- A * outer(scale, scale)
  d <- diag(H)
  Hs <- Matrix::forceSymmetric(Matrix::Matrix(H, sparse = TRUE))
  for (h in list(H, Hs)) {
    x <- solve_eq(h, b, d)
    expect_true(is.vector(x) && length(x) == 6L)
    expect_equal(x * scale, solve(A, b / scale), tolerance = 1e-12)
    X <- solve_eq(h, R, d)
    expect_identical(dim(X), c(6L, 3L))
    expect_equal(X * scale, solve(A, R / scale), tolerance = 1e-12)
    # damped: (H + lambda diag(d)) x = b
    expect_equal(solve_eq(h, b, d, 0.5) * scale, solve(A + 0.5 * diag(diag(A)), b / scale), tolerance = 1e-12)
  }
  # two copies of one parameter
  Hsing <- H[c(1:5, 5), c(1:5, 5)]
  expect_null(solve_eq(Hsing, b, diag(Hsing)))
  expect_null(solve_eq(Matrix::forceSymmetric(Matrix::Matrix(Hsing, sparse = TRUE)), b, diag(Hsing)))
})

# A bread in blocks and the same matrix dense: three groups (one of a
# single region, one held as a sparse block) out of order among the
# parameters, optionally bordered by two columns that meet every group.
blocks_fixture <- function(border = TRUE, seed = 3) {
  withr::with_seed(seed, {
    groups <- list(c(1:6, 13:18), 7:12, c(19:24, 31:36, 25:30))
    n <- 36L + if (border) 2L else 0L
    X <- matrix(0, 400, n)
    # each group on points of its own, as regions whose windows do not meet
    rows <- split(sample(400), rep(1:3, length.out = 400))
    for (g in 1:3) X[rows[[g]], groups[[g]]] <- rnorm(length(rows[[g]]) * length(groups[[g]]))
    if (border) X[, 37:38] <- cbind(1, seq(-1, 1, length.out = 400))
    # units that differ by many powers of ten, as amplitudes and centres do
    X <- X * rep(10^runif(n, -3, 3), each = 400)
  })
  H <- crossprod(X)
  blocks <- lapply(groups, function(g) H[g, g])
  blocks[[3]] <- Matrix::forceSymmetric(Matrix::Matrix(blocks[[3]], sparse = TRUE))
  B <- tdqS4:::new_blocks(n, groups, blocks, if (border) 37:38 else integer(0), if (border) H[, 37:38])
  list(H = H, B = B)
}

test_that("a matrix in blocks reads, scales and multiplies as its dense matrix", {
  for (border in c(FALSE, TRUE)) {
    fx <- blocks_fixture(border)
    H <- fx$H
    B <- fx$B
    n <- nrow(H)
    expect_identical(dim(B), c(n, n))
    expect_equal(as.matrix(B), H, tolerance = 0)
    expect_identical(tdqS4:::sym_diag(B), diag(H))
    x <- withr::with_seed(1, rnorm(n))
    expect_equal(tdqS4:::sym_mult(B, x), drop(H %*% x), tolerance = 1e-13)
    X <- cbind(x, rev(x), 1)
    expect_equal(tdqS4:::sym_mult(B, X), unname(H %*% X), tolerance = 1e-13)
    expect_true(tdqS4:::sym_finite(B))
    s <- 2^(seq_len(n) %% 5 - 2)
    expect_identical(as.matrix(tdqS4:::sym_scale(B, s)), H * outer(s, s))
    expect_identical(as.matrix(tdqS4:::sym_times_pow2(B, seq_len(n) %% 7 - 3, -2)),
                     tdqS4:::sym_times_pow2(H, seq_len(n) %% 7 - 3, -2))
    # a subset in a new order (a permutation too), by position or by name
    keep <- c(n, 14:3, 30, 1)
    expect_identical(as.matrix(tdqS4:::sym_sub(B, keep)), H[keep, keep])
    expect_identical(as.matrix(B[keep, keep, drop = FALSE]), H[keep, keep])
    expect_identical(B[2:3, 5], H[2:3, 5])
    nm <- paste0("p", seq_len(n))
    dimnames(B) <- list(nm, nm)
    expect_identical(as.matrix(B[c("p9", "p2"), c("p9", "p2")]), {
      Hn <- H
      dimnames(Hn) <- list(nm, nm)
      Hn[c(9, 2), c(9, 2)]
    })
    # every stored entry once, on or above the diagonal of its block
    t <- tdqS4:::sym_triplets(B)
    M <- matrix(0, n, n)
    M[cbind(t$i, t$j)] <- t$x
    M[cbind(t$j, t$i)] <- t$x
    expect_identical(M, unname(as.matrix(B)))
    # printed as what it is, one block or one column in the singular
    expect_output(print(B), sprintf("^A symmetric %d by %d matrix in 3 diagonal blocks \\(the largest 18 by 18\\)%s$",
                                    n, n, if (border) ", bordered by 2 columns" else ""))
    if (border) expect_output(print(B[c(7:12, 37), c(7:12, 37)]),
                              "in 1 diagonal block \\(the largest 6 by 6\\), bordered by 1 column$")
    B$blocks[[2]][1, 1] <- NaN
    expect_false(tdqS4:::sym_finite(B))
  }
})

test_that("solves in blocks, through the border's Schur complement, agree with the dense ones", {
  solve_eq <- tdqS4:::equilibrated_solve
  for (border in c(FALSE, TRUE)) {
    fx <- blocks_fixture(border)
    H <- fx$H
    B <- fx$B
    n <- nrow(H)
    d <- diag(H)
    R <- withr::with_seed(2, matrix(rnorm(3 * n), n, 3))
    for (lambda in c(0, 0.3)) {
      want <- solve(H + lambda * diag(d), R)
      got <- solve_eq(B, R, d, lambda)
      expect_identical(dim(got), dim(want))
      expect_equal(got, want, tolerance = 1e-10)
      expect_equal(solve_eq(B, R[, 1], d, lambda), want[, 1], tolerance = 1e-10)
    }
    # the covariance's factor: its solves and the diagonal of the inverse
    bf <- tdqS4:::bread_factor(B, logical(n))
    C <- H / outer(bf$s, bf$s)
    expect_equal(tdqS4:::factor_inverse_diag(bf), diag(solve(C)), tolerance = 1e-10)
    expect_equal(tdqS4:::factor_solve(bf, R), solve(C, R), tolerance = 1e-10)
    # singular in one group (a parameter copied) or through the border
    Hs <- H
    Hs[, 8] <- Hs[, 9] * 2
    Hs[8, ] <- Hs[9, ] * 2
    Bs <- B
    Bs$blocks[[2]] <- Hs[7:12, 7:12]
    if (border) Bs$edge <- Hs[, 37:38]
    expect_null(solve_eq(Bs, R, diag(Hs)))
    # and in the last group, dense or sparse
    last <- fx$B$groups[[3]]
    Hs <- H
    Hs[, last[2]] <- Hs[, last[1]] * 2
    Hs[last[2], ] <- Hs[last[1], ] * 2
    Bs <- B
    Bs$blocks[[3]] <- Hs[last, last]
    if (border) Bs$edge <- Hs[, 37:38]
    expect_null(solve_eq(Bs, R, diag(Hs)))
    Bs$blocks[[3]] <- Matrix::forceSymmetric(Matrix::Matrix(Hs[last, last], sparse = TRUE))
    expect_null(solve_eq(Bs, R, diag(Hs)))
  }
})

test_that("the data's undetermined directions are found in the group, or through the border, that holds them", {
  fx <- blocks_fixture(TRUE)
  H <- fx$H
  B <- fx$B
  region <- (seq_len(38) - 1L) %/% 6L + 1L
  expect_false(any(tdqS4:::undetermined(B, region)))
  # region 2's amplitude a copy of its centre's column: only those two
  # move along the null direction
  Hs <- H
  Hs[, 12] <- Hs[, 7] * 3
  Hs[12, ] <- Hs[7, ] * 3
  Hs[12, 12] <- Hs[7, 7] * 9
  Bs <- B
  Bs$blocks[[2]] <- Hs[7:12, 7:12]
  Bs$edge <- Hs[, 37:38]
  expect_identical(which(tdqS4:::undetermined(Bs, region)), c(7L, 12L))
  expect_identical(tdqS4:::undetermined(Bs, region), tdqS4:::undetermined(Hs, region))
  # the border's first column a combination of region 1's (a region
  # spread flat beside the background)
  X <- chol(H)
  X[, 37] <- X[, 2] - 0.5 * X[, 14]
  Hb <- crossprod(X)
  Bb <- tdqS4:::new_blocks(38L, B$groups, lapply(B$groups, function(g) Hb[g, g]), 37:38, Hb[, 37:38])
  expect_identical(which(tdqS4:::undetermined(Bb, region)), c(2L, 14L, 37L))
})

test_that("the connected groups of overlapping pairs are those of a search through the pairs", {
  cases <- list(list(k = 1L, a = integer(0), b = integer(0)),
                list(k = 5L, a = integer(0), b = integer(0)),
                # a chain whose labels must travel its whole length
                list(k = 8L, a = 1:7, b = 2:8),
                list(k = 8L, a = c(7L, 5L, 3L, 1L), b = c(8L, 7L, 5L, 8L)),
                list(k = 9L, a = c(2L, 4L, 1L, 6L), b = c(9L, 9L, 3L, 7L)))
  withr::with_seed(4, {
    k <- 60L
    a <- sample(k, 50, TRUE)
    b <- sample(k, 50, TRUE)
    keep <- a < b
    cases <- c(cases, list(list(k = k, a = a[keep], b = b[keep])))
  })
  for (cs in cases) {
    # the least region each one reaches
    want <- vapply(seq_len(cs$k), function(r) {
      seen <- r
      repeat {
        more <- unique(c(seen, cs$b[cs$a %in% seen], cs$a[cs$b %in% seen]))
        if (length(more) == length(seen)) return(min(seen))
        seen <- more
      }
    }, 1L)
    expect_identical(tdqS4:::connected_groups(cs$k, cs$a, cs$b), want)
  }
})
