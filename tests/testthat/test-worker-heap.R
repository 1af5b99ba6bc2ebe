# The heap of a process that a study started: its limit raised once to
# what a fit of the dataset allocates, before the fit; the session that
# runs the study itself is left as it is.

test_that("a study's worker raises its heap's limit once per size; the study's own session keeps its heap", {
  # A new R process, as a worker is, whose heap starts at R's default.
  code <- c("ns <- asNamespace('tdqS4')",
            "trials <- array(0, c(256L, 256L, 100L))",
            "limit <- function() gc()[2L, 4L] * 2^20",
            "ns$grow_worker_heap(trials, ns$process_id())",
            "own <- c(limit(), is.null(ns$.tdq_worker$heap))",
            "ns$grow_worker_heap(trials, 'another-machine:1')",
            "other <- c(limit(), ns$.tdq_worker$heap)",
            "ns$grow_worker_heap(trials[, , 1:10], 'another-machine:1')",
            "cat(own, other, ns$.tdq_worker$heap, 12 * as.double(object.size(trials)), '\\n')")
  child <- run_child_r(code)
  expect_identical(child$status, 0L)
  v <- as.numeric(strsplit(trimws(child$output), " +")[[1L]])
  want <- v[6L]
  # The session's own call leaves the heap as it was.
  expect_lt(v[1L], 0.5 * want)
  expect_identical(v[2L], 1)
  # Another's raises the limit to what the fit allocates (a collection may
  # take a fifth off before gc() reports it), and remembers the size: a
  # dataset no larger asks for nothing more.
  expect_gte(v[3L], 0.5 * want)
  expect_identical(v[4:5], c(want, want))
})
