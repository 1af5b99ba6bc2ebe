# Scratch memory that cannot be had: the library takes its blocks from
# R_alloc before it opens any file, so R's error unwinds the call with no
# file open and none changed, and the session carries on.
#
# Run in a child R whose vector heap is capped (R_MAX_VSIZE).  The child
# fills the heap with ballast, leaving `head` MB of room, and finds by
# bisection the least room in which the call succeeds.  Memory only grows
# during the call until the library takes its last block (two blocks of
# 8 MB here), so with 4 MB less room than that the call fails in the
# library's own scratch, after R's copies of the arguments were made.

test_that("a scratch block that cannot be had ends the call with R's error, touching no file", {
  d <- local_dir()
  child <- run_child_r(c(
    "library(tdqS4)",
    "d <- commandArgs(TRUE)[1]",
    "n <- 1000L; np <- 1000L  # grad, its copies, meat: 8 MB each",
    "set.seed(3)",
    "G <- matrix(runif(n * np), n, np)",
    "K <- crossprod(matrix(rnorm(4 * n), 4, n))",
    "trial <- file.path(d, 'trialresiduals.tdq')",
    "writeBin(as.vector(K), trial)",
    "stamp <- function() list(md5 = tools::md5sum(trial)[[1]], mtime = file.mtime(trial))",
    "fds <- function() length(list.files('/proc/self/fd'))",
    "cap <- 256",
    "attempt <- function(head) {",
    "  ballast <- numeric(max(0, (cap - head - gc()[2, 2]) * 2^20 / 8))",
    "  r <- tryCatch({ tdq_meat_file(G, 1, d); NULL }, error = function(e) e)",
    "  rm(ballast); invisible(gc()); r",
    "}",
    # With unit weights the rescale leaves the file's bytes as they were.
    "lo <- 24; hi <- 160",
    "stopifnot(!is.null(attempt(lo)), is.null(attempt(hi)))",
    "while (hi - lo > 0.5) { mid <- (lo + hi) / 2; if (is.null(attempt(mid))) hi <- mid else lo <- mid }",
    "Sys.setFileTime(trial, as.POSIXct('2001-02-03', tz = 'UTC'))",
    "before <- stamp()",
    "open_before <- fds()",
    "e <- attempt(hi - 4)",
    "cat('class:', class(e)[1], '\\n')",
    "cat('message:', conditionMessage(e), '\\n')",
    "cat('descriptors kept:', fds() - open_before, '\\n')",
    "cat('file unchanged:', identical(stamp(), before), '\\n')",
    "M <- tdq_meat_file(G, 1, d)",
    "cat('afterwards right:', identical(M, tdq_meat(G, 1, K)), '\\n')"),
    d, env = "R_MAX_VSIZE=256M")
  out <- child$output
  expect_identical(child$status, 0L, info = out)
  expect_match(out, "class: simpleError", fixed = TRUE)
  expect_match(out, "message: (vector memory (limit of .* reached|exhausted)|cannot allocate vector of size)")
  expect_match(out, "descriptors kept: 0", fixed = TRUE)
  expect_match(out, "file unchanged: TRUE", fixed = TRUE)
  expect_match(out, "afterwards right: TRUE", fixed = TRUE)
})
