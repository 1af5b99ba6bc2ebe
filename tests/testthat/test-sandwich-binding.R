# The sandwich entry points through raw .C, as the host calls them: the
# outer products, inner_sandwich against a literal loop, and the residual
# file workflow against inner_sandwich.

c_inner_sandwich_raw <- function(grad, w, rcross, n, np) {
  .C("inner_sandwich", as.integer(n), as.integer(np), as.double(grad), as.double(w),
     rcross = as.double(rcross), meat = double(np * np), PACKAGE = "tdqS4")
}

c_sandwich_file_raw <- function(grad, w, n, np) {
  .C("inner_sandwichFile", as.integer(n), as.integer(np), as.double(grad), as.double(w),
     meat = double(np * np), PACKAGE = "tdqS4")$meat
}

read_tdq <- function(name, n) {
  con <- file(name, "rb")
  on.exit(close(con))
  readBin(con, "double", n = n * n + 1, size = 8, endian = "little")
}

# Gᵀ·V·G as the definition sums it: every sum from 0, k ascending.
literal_meat <- function(grad, w, rcross, n, np) {
  V <- rcross
  for (i in seq_len(n)) for (j in seq_len(n)) V[j, i] <- V[j, i] / (w[j] * w[i])
  P <- matrix(0, np, n)
  for (i in seq_len(n)) for (c in seq_len(np)) {
    s <- 0
    for (k in seq_len(n)) s <- s + grad[k, c] * V[k, i]
    P[c, i] <- s
  }
  M <- matrix(0, np, np)
  for (a in seq_len(np)) for (b in seq_len(np)) {
    s <- 0
    for (k in seq_len(n)) s <- s + P[b, k] * grad[k, a]
    M[b, a] <- s
  }
  list(meat = as.vector(M), rcross = as.vector(V))
}

test_that("the outer products follow their packing", {
  x <- c(1, 2, 3, 4)
  outer <- .C("outerprod", 4L, x, outer = double(16), PACKAGE = "tdqS4")$outer
  expect_identical(outer, as.vector(outer(x, x)))
  tri <- .C("outerprodtriangular", 4L, x, diag = double(4), upper = double(6), PACKAGE = "tdqS4")
  expect_identical(tri$upper, c(2, 3, 4, 6, 8, 12))
  expect_identical(tri$diag, c(1, 4, 9, 16))
  expect_identical(.C("outerproddiagonal", 4L, x, diag = double(4), PACKAGE = "tdqS4")$diag, tri$diag)
  # Nothing is written for n = 0, or past the stated lengths.
  expect_identical(.C("outerprod", 0L, x, outer = rep(-1, 3), PACKAGE = "tdqS4")$outer, rep(-1, 3))
  expect_identical(.C("outerproddiagonal", 2L, x, diag = rep(-1, 3), PACKAGE = "tdqS4")$diag, c(1, 4, -1))
})

test_that("inner_sandwich equals the literal sums and hands back V", {
  set.seed(5)
  n <- 9L; np <- 5L
  grad <- matrix(rnorm(n * np), n, np)
  w <- runif(n, 0.5, 2)
  rcross <- matrix(rnorm(n * n), n, n)  # not symmetric
  res <- c_inner_sandwich_raw(grad, w, rcross, n, np)
  want <- literal_meat(grad, w, rcross, n, np)
  expect_identical(res$meat, want$meat)
  expect_identical(res$rcross, want$rcross)
  # Unit weights leave rcross as it was.
  expect_identical(c_inner_sandwich_raw(grad, rep(1, n), rcross, n, np)$rcross, as.vector(rcross))
})

test_that("the residual file workflow agrees with inner_sandwich bit for bit", {
  dir <- tempfile("tdqS4-files-")
  dir.create(dir)
  old <- setwd(dir)
  on.exit({ setwd(old); unlink(dir, recursive = TRUE) })

  set.seed(8)
  n <- 40L; np <- 12L
  r <- rnorm(n)
  s <- 0.7
  grad <- matrix(rnorm(n * np), n, np)
  w <- runif(n, 0.2, 3)

  .C("newResidualFile", n, PACKAGE = "tdqS4")
  expect_identical(file.size("residuals.tdq"), 8 * n * n)
  expect_identical(read_tdq("residuals.tdq", n), double(n * n))

  .C("addResidualFile", n, s, r, PACKAGE = "tdqS4")
  trial <- read_tdq("trialresiduals.tdq", n)
  expect_identical(trial, as.vector((1 / (s * s)) * outer(r, r) + 0))
  expect_identical(read_tdq("residuals.tdq", n), double(n * n))

  meat_file <- c_sandwich_file_raw(grad, w, n, np)
  mem <- c_inner_sandwich_raw(grad, w, trial, n, np)
  expect_identical(meat_file, mem$meat)
  expect_identical(read_tdq("trialresiduals.tdq", n), mem$rcross)
  expect_false(anyNA(meat_file))

  # Without the file there is no K: every element of meat says so.
  file.remove("trialresiduals.tdq")
  expect_true(all(is.nan(c_sandwich_file_raw(grad, w, n, np))))
  expect_false(file.exists("trialresiduals.tdq"))
})
