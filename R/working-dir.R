# The library reads and writes its residual files in the working
# directory: the calls that need it run there, and the session always
# comes back.

# Runs `code` in `dir` and always comes back, whenever an interrupt lands.
# The change of directory and the registration of its undoing form one
# step with interrupts held (an interrupt between the two would leave the
# session in `dir`), and so does the way back: the exit handler of
# within_dir() runs inside suspendInterrupts(), where an interrupt waits
# until the session is home again.  Only `code` can be interrupted.
in_dir <- function(dir, code) suspendInterrupts(within_dir(dir, code))

within_dir <- function(dir, code) {
  old <- getwd()  # NULL when the session's own directory has been deleted
  on.exit(leave_dir(old), add = TRUE)
  setwd(dir)
  allowInterrupts(code)
}

# Back to `old`; when it has gone, to the home directory (or the session's
# temporary one) with a warning, never staying in the user's `dir` and
# never failing after the work is done.
leave_dir <- function(old) {
  if (!is.null(old) && dir.exists(old) &&
      !inherits(try(setwd(old), silent = TRUE), "try-error"))
    return(invisible())
  home <- path.expand("~")
  setwd(if (dir.exists(home)) home else tempdir())
  tdq_warn(sprintf("the working directory %s no longer exists; the session is now in '%s'",
                   if (is.null(old)) "(deleted)" else sprintf("'%s'", old), getwd()))
}
