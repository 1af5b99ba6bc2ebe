# The heap of a process that a study started to fit its datasets (a
# multisession or cluster worker, a batch job), which starts at R's
# default size.  A fit allocates about twelve times its trials' bytes in
# short-lived vectors (gradients, residuals, the start's smoothings; some
# 250 MB at 256 by 256 with 20 trials), and in a new process R collects
# after every few of them, growing the heap's limit a fifth at a time, so
# that a study's first fits on new workers are slower than the next
# (bench/results/history.md).  One request for a block of that size moves
# the limit there at once: R sizes its heap for the request, and the
# block, never written, costs no memory.  The limit then decays only as collections find the heap mostly
# free; the process's resident memory grows by what garbage the larger
# limit lets accumulate between collections (about 80 MB at 256 by 256).
# The session that runs the study (a sequential plan) is left as it is:
# its heap is the user's.

.tdq_worker <- new.env(parent = emptyenv())

# The identity of this process, the same on every machine of a cluster
# only for the process itself.
process_id <- function() sprintf("%s:%d", Sys.info()[["nodename"]], Sys.getpid())

# Before a dataset's fit in a process other than `owner` (process_id() of
# the session that runs the study): the heap's limit raised to what the fit
# will allocate, once per process and size, at most 1 GiB.  readBin() from
# an empty connection allocates the whole block it may fill and returns
# none of it.  Where R cannot have a block that size (its memory limit),
# nothing changes.
grow_worker_heap <- function(trials, owner) {
  if (is.null(owner) || identical(owner, process_id())) return(invisible())
  want <- min(12 * as.double(utils::object.size(trials)), 2^30)
  grown <- if (is.null(.tdq_worker$heap)) 0 else .tdq_worker$heap
  if (want <= grown) return(invisible())
  .tdq_worker$heap <- want
  con <- rawConnection(raw(0))
  on.exit(close(con))
  tryCatch(readBin(con, "double", floor(want / 8)), error = function(e) NULL)
  invisible()
}
