# The heap of a process that a study started: its limit raised once to
# what a fit of the dataset allocates, before the fit; the session that
# runs the study itself is left as it is.

test_that("a study's worker raises its heap's limit once per size; the study's own session keeps its heap", {
  grown <- .tdq_worker$heap
  withr::defer(assign("heap", grown, envir = .tdq_worker))
  .tdq_worker$heap <- NULL
  trigger_mb <- function() gc()[2L, 4L]
  trials <- array(0, c(256L, 256L, 100L))
  want <- 12 * as.double(utils::object.size(trials))
  before <- trigger_mb()
  grow_worker_heap(trials, process_id())
  expect_null(.tdq_worker$heap)
  grow_worker_heap(trials, "another-machine:1")
  expect_identical(.tdq_worker$heap, want)
  # A collection may shrink the limit by a fifth before gc() reports it.
  expect_gt(trigger_mb(), max(before, 0.5 * want / 2^20))
  # Once grown, a dataset no larger asks for nothing more.
  grow_worker_heap(trials[, , 1:10], "another-machine:1")
  expect_identical(.tdq_worker$heap, want)
})
