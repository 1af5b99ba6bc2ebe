# The residual-file workflow, run in a directory the caller names.

test_that("accumulating trials in files gives the in-memory sum, bit for bit", {
  d <- local_dir()
  set.seed(11)
  n <- 20
  r <- matrix(rnorm(n * 4), n, 4)
  s <- c(2, 3, 0.5, 7)
  old <- getwd()
  tdq_residuals_accumulate(r, s, dir = d)
  expect_identical(getwd(), old)
  K <- matrix(0, n, n)
  for (t in 1:4) {
    K3 <- K
    K <- (1 / (s[t] * s[t])) * outer(r[, t], r[, t]) + K
  }
  expect_identical(tdq_residuals_read(n, d), K)
  # "residuals.tdq" holds the sum up to the last trial but one: each
  # addResidualFile starts from it, and the copy between trials advances it.
  expect_identical(tdq_residuals_read(n, d, "residuals.tdq"), K3)

  # The middle term from the file is the in-memory one, and the file is
  # left holding the rescaled matrix.
  G <- tdq_gradient(reg2, 5, 4)
  w <- runif(n, 0.5, 2)
  mem <- tdq_meat(G, w, K, rescaled = TRUE)
  expect_identical(tdq_meat_file(G, w, d), mem$meat)
  expect_identical(tdq_residuals_read(n, d), mem$rescaled)
})

test_that("new and add write the files that the next call reads", {
  d <- local_dir()
  tdq_residuals_new(3, d)
  expect_identical(read_part_sum(3, d, "residuals.tdq"), matrix(0, 3, 3))
  tdq_residuals_add(c(1, 2, 3), scale = 2, dir = d)
  expect_identical(read_part_sum(3, d), outer(1:3, 1:3) / 4)
  # A second add starts again from "residuals.tdq": no accumulation.
  tdq_residuals_add(c(1, 0, 0), scale = 1, dir = d)
  expect_identical(read_part_sum(3, d), diag(c(1, 0, 0)))
})

test_that("missing, short and unreadable files are errors naming the file and size", {
  d <- local_dir()
  old <- getwd()
  G <- matrix(1, 4, 6)
  expect_error(tdq_residuals_add(1:4, dir = d),
               "residual file '.*residuals.tdq' does not exist; it must hold 128 bytes \\(4 by 4 doubles\\)",
               class = "tdq_error")
  expect_error(tdq_meat_file(G, 1, d),
               "residual file '.*trialresiduals.tdq' does not exist; it must hold 128 bytes",
               class = "tdq_error")
  writeBin(numeric(3), file.path(d, "residuals.tdq"))
  expect_error(tdq_residuals_add(1:4, dir = d),
               "residual file '.*residuals.tdq' is too short: it holds 24 bytes, expected 128 bytes \\(4 by 4 doubles\\)",
               class = "tdq_error")
  expect_error(tdq_residuals_read(4, d, "residuals.tdq"), "is too short", class = "tdq_error")
  # A file of the right size that holds NaN gives a NaN middle term.
  writeBin(c(NaN, numeric(15)), file.path(d, "trialresiduals.tdq"))
  expect_error(tdq_meat_file(G, 1, d), "middle term from residual file '.*trialresiduals.tdq' contains NaN",
               class = "tdq_error")
  # A directory where the file belongs.
  unlink(file.path(d, "trialresiduals.tdq"))
  dir.create(file.path(d, "trialresiduals.tdq"))
  expect_error(tdq_meat_file(G, 1, d), "residual file '.*trialresiduals.tdq' is a directory", class = "tdq_error")
  tdq_residuals_new(4, d)
  expect_error(tdq_residuals_add(1:4, dir = d),
               "residual file '.*trialresiduals.tdq' is a directory; remove it", class = "tdq_error")
  # The working directory is restored after every one of these errors.
  expect_identical(getwd(), old)
})

test_that("the progress bar shows only when asked, or for long interactive runs", {
  d <- local_dir()
  r <- matrix(1, 3, 4)
  # progressr's text bar, on the standard error
  bar <- function(...) capture.output(tdq_residuals_accumulate(r, dir = d, ...), type = "message")
  expect_identical(bar(), character(0))
  expect_identical(bar(progress = FALSE), character(0))
  expect_match(paste(bar(progress = TRUE), collapse = ""), "100%", fixed = TRUE)

  ns <- asNamespace("tdqS4")
  was <- ns$is_interactive
  withr::defer(assignInNamespace("is_interactive", was, "tdqS4"))
  assignInNamespace("is_interactive", function() TRUE, "tdqS4")
  expect_identical(bar(), character(0))          # interactive but short
  long <- function(n, ntrials) ns$is_long_work(c(file_bytes = ns$accumulation_bytes(n, ntrials)))
  expect_true(long(4096, 20))          # a 64 by 64 grid, 20 trials
  expect_false(long(100, 1000))
})
