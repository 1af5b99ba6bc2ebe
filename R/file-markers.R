# The markers that a directory of residual files keeps beside them, so
# that any process afterwards knows what the files hold: that a sum is
# not complete, and that the trial file has been rescaled in place (and
# by which weights).

# The marker of a sum that is not complete: written before an
# accumulation's first trial (or by tdq_residuals_new()) and removed only
# after its last (or by tdq_residuals_done()), so that files left by a run
# that was killed between two trials, at full size but holding part of the
# sum, are known as such by any process afterwards.
.tdq_unfinished_file <- "tdqS4.unfinished"

# The record that "trialresiduals.tdq" has been rescaled in place by
# tdq_meat_file(), and by which weights: the library divides the file by
# the weights' products on every call, so a second call would divide it
# again.  Removed whenever the trial file is written anew.
.tdq_rescaled_file <- "tdqS4.rescaled"

# A sum by hand is marked as such by tdq_residuals_new(), and the marker
# says so once tdq_residuals_add() has written a trial file: until then
# the trial file is an earlier sum's, which tdq_residuals_done() must not
# take for the new one.
.tdq_by_hand <- "a sum by hand from tdq_residuals_new()"
.tdq_by_hand_added <- "a trial added by tdq_residuals_add()"

# ---- the marker of an unfinished sum -----------------------------------------

mark_unfinished <- function(dir, what) {
  path <- file.path(dir, .tdq_unfinished_file)
  line <- sprintf("%s, begun by process %d on %s at %s; not finished", what, Sys.getpid(),
                  Sys.info()[["nodename"]], format(Sys.time(), "%Y-%m-%d %H:%M:%S %Z"))
  ok <- tryCatch({
    writeLines(line, path)
    TRUE
  }, error = function(e) FALSE, warning = function(w) FALSE)
  if (!ok || !file.exists(path))
    tdq_fail(sprintf("cannot write the marker '%s' of an unfinished sum in directory '%s'; is it writable?",
                     path, dir))
  invisible(path)
}

mark_finished <- function(dir) {
  path <- file.path(dir, .tdq_unfinished_file)
  if (file.exists(path) && (unlink(path) != 0L || file.exists(path)))
    tdq_fail(sprintf("cannot remove the marker '%s' of an unfinished sum; the files are complete: delete it by hand",
                     path))
  invisible(path)
}

# Whether the marker of a sum by hand says a trial has been added, and
# saying so after tdq_residuals_add() has written one.
by_hand_added <- function(dir) {
  path <- file.path(dir, .tdq_unfinished_file)
  lines <- tryCatch(readLines(path, warn = FALSE), error = function(e) character())
  .tdq_by_hand_added %in% lines
}

note_by_hand_added <- function(dir) {
  path <- file.path(dir, .tdq_unfinished_file)
  if (!file.exists(path) || by_hand_added(dir)) return(invisible())
  lines <- tryCatch(readLines(path, warn = FALSE), error = function(e) character())
  if (length(lines) && grepl(.tdq_by_hand, lines[1L], fixed = TRUE))
    tryCatch(writeLines(c(lines, .tdq_by_hand_added), path), error = function(e) NULL, warning = function(w) NULL)
  invisible()
}

# Quietly, in exit handlers, once the files it marked are intact or gone.
drop_marker <- function(dir) invisible(unlink(file.path(dir, .tdq_unfinished_file)))

# What the marker in `dir` says, or NULL when there is none.
unfinished <- function(dir) {
  path <- file.path(dir, .tdq_unfinished_file)
  if (!file.exists(path)) return(NULL)
  said <- tryCatch(readLines(path, n = 1L, warn = FALSE), error = function(e) character())
  sprintf("marker '%s'%s", path, if (length(said)) paste0(": ", said) else "")
}

unfinished_message <- function(dir, said) {
  sprintf(paste("directory '%s' holds an unfinished sum (%s): its residual files hold part of it at",
                "most.  Accumulate the residuals again; a sum made by hand with tdq_residuals_new() and",
                "tdq_residuals_add() is taken once tdq_residuals_done() says it is complete"),
          dir, said)
}

refuse_unfinished <- function(dir) {
  said <- unfinished(dir)
  if (!is.null(said)) tdq_fail(unfinished_message(dir, said))
  invisible()
}

# ---- the record of a rescaled trial file ------------------------------------

# Records that `trial` now holds K / (w_j w_i) 2^pow2: the weights' hash,
# the exponent (NA for none) and the file's time, so that a trial file
# written afterwards by other means is not taken for the rescaled one.
# FALSE when the record cannot be written.
record_rescaled <- function(dir, trial, hash, pow2) {
  lines <- c(sprintf("weights %s", hash), sprintf("pow2 %s", if (is.null(pow2)) "NA" else pow2),
             sprintf("mtime %.6f", as.double(file.mtime(trial))))
  tryCatch({
    writeLines(lines, file.path(dir, .tdq_rescaled_file))
    TRUE
  }, error = function(e) FALSE, warning = function(w) FALSE)
}

# What the record says of `trial`: list(weights, pow2), or NULL where the
# file has not been rescaled (no record, or one of an earlier file).
rescaled <- function(dir, trial) {
  path <- file.path(dir, .tdq_rescaled_file)
  if (!file.exists(path)) return(NULL)
  lines <- tryCatch(readLines(path, warn = FALSE), error = function(e) character())
  field <- function(name) sub(sprintf("^%s ", name), "", grep(sprintf("^%s ", name), lines, value = TRUE))[1L]
  mtime <- suppressWarnings(as.double(field("mtime")))
  if (is.na(mtime) || abs(mtime - as.double(file.mtime(trial))) > 1e-3) return(NULL)
  list(weights = field("weights"), pow2 = suppressWarnings(as.double(field("pow2"))))
}

forget_rescaled <- function(dir) invisible(unlink(file.path(dir, .tdq_rescaled_file)))
