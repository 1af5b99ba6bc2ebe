# The advisory lock on a directory that the package writes in, one helper
# for both of its uses: the residual files of the library's file route
# (whose names are fixed, so two runs in one directory would overwrite
# each other's) and a study's checkpoint directory (two studies writing
# one checkpoint would take each other's fits for their own).  The lock
# file stays in the directory, empty.
#
# The lock is taken once, by the outermost step that needs the directory
# (a fit's file route holds it from before its search to the middle term
# read; a selection for the whole of its fits), and the steps inside take
# it no more.  Where a process does take a lock it holds already (a fit
# run by tdq_select() in the directory the selection holds), filelock
# hands back the same lock and keeps it until the last release.

.tdq_lock_file <- "tdqS4.lock"
.many_lock_file <- "tdqS4-study.lock"

# How the two kinds of directory name themselves in the errors: the
# lock file, the directory, what could not be locked, and who uses it.
.tdq_lock_kinds <- list(
  residuals = list(file = .tdq_lock_file, place = "directory '%s'",
                   cannot = "directory '%s' for its residual files",
                   busy = "another R process is working on its residual files"),
  checkpoint = list(file = .many_lock_file, place = "checkpoint directory '%s'",
                    cannot = "the checkpoint directory '%s'",
                    busy = "another study is running with it"))

# Takes the lock on directory `dir` and returns a function that releases
# it: exclusive for a step that writes, shared for one that only reads (a
# read-only directory, where no lock file can be made, is read without
# one, since no one can write there either).  Another process holding it
# is an error naming the directory: waiting could hang a batch job.  The
# lock file's time is set to the moment the lock was taken: a temporary
# checkpoint file older than that was left by a study that has ended.
lock_dir <- function(dir, kind = c("residuals", "checkpoint"), exclusive = TRUE) {
  k <- .tdq_lock_kinds[[match.arg(kind)]]
  path <- file.path(dir, k$file)
  lk <- tryCatch(filelock::lock(path, exclusive = exclusive, timeout = 0), error = function(e) e)
  if (inherits(lk, "error") && !exclusive) return(function() invisible(NULL))
  if (inherits(lk, "error"))
    tdq_fail(sprintf("cannot lock %s (lock file '%s'): %s", sprintf(k$cannot, dir), path, conditionMessage(lk)))
  if (is.null(lk))
    tdq_fail(sprintf("%s is in use: %s (it holds the lock '%s'); wait until it has finished, or use another directory",
                     sprintf(k$place, dir), k$busy, path))
  if (exclusive) Sys.setFileTime(path, Sys.time())
  function() {
    filelock::unlock(lk)
    invisible(NULL)
  }
}

# Runs `code` holding the lock on `dir` (see lock_dir()) and releases it
# however `code` ends.  What must happen under the lock, the clean-up of an
# interrupted step included, belongs in `code`, in a function of its own
# where it has exit handlers: an exit handler that `code` registers
# directly is its caller's, and runs after the release.
with_dir_lock <- function(dir, code, exclusive = TRUE) {
  unlock <- lock_dir(dir, "residuals", exclusive)
  on.exit(unlock(), add = TRUE)
  code
}
