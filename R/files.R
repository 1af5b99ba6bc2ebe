# The residual cross-product files.
#
# For large grids the n by n matrix of residual cross-products does not fit
# in memory, so the library keeps it in two files with fixed names,
# "residuals.tdq" and "trialresiduals.tdq", in the current working
# directory.  Each file is n * n little-endian doubles, column-major, with
# no header.  The library's file calls return nothing: a write that fails
# leaves its file emptied, a middle term that fails (a missing or short
# file included) comes back as NaN, and a file it can read in full it
# takes as it is, so it cannot tell a long or stale file (one of another
# n, or left by an earlier call) from a good one.  So these wrappers
#   - hold a lock on the directory for the whole operation, so that two R
#     processes never interleave their steps on the same two files;
#   - check the free space before anything is written;
#   - check that the file a call reads has exactly the size of an n by n
#     matrix, and empty (or remove) the file a call writes beforehand, so
#     that its full size afterwards proves that this call wrote it;
#   - refuse "trialresiduals.tdq" and "residuals.tdq" being one file;
#   - remove what an interrupted or failed step leaves behind;
#   - change into the directory the user names and always change back;
#   - turn the NaN (or infinity) that a failed read or a bad file leaves in
#     the middle term into an error.
# The lock is R/dir-lock.R's, the free space R/disk-space.R's, the markers
# kept beside the files R/file-markers.R's and the change of directory
# R/working-dir.R's.

.tdq_files <- c(residuals = "residuals.tdq", trial = "trialresiduals.tdq")

file_bytes <- function(n) 8 * as.double(n)^2

# The check before an accumulation of n by n files into `dir`, for
# tdq_residuals_accumulate() and the file route of tdq_fit() alike: the
# two files it writes, less the two it replaces, so that a refit into a
# kept directory is not refused for want of the space its own earlier
# files hold.
check_accumulation_space <- function(dir, n, what) {
  check_space(dir, 2 * file_bytes(n), what, existing_bytes(file.path(dir, .tdq_files)))
}

# ---- the file route of a fit ------------------------------------------------

# The file route of a fit of n points, before its search, not after it: a
# disk too small for the two files, or a directory another process is
# using, stops the fit before it has spent its time.  A directory the user
# names (`dir`; NULL for a temporary one) is held until the function
# returned is called, so that no other process's files come between the
# check and the middle term.
hold_file_route <- function(dir, n) {
  check_accumulation_space(if (is.null(dir)) session_tempdir() else dir, n,
                           sprintf("a file-backed fit of %d points", n))
  if (is.null(dir)) function() invisible(NULL) else lock_dir(dir)
}

# The session's temporary directory, made again where a cleaner of old
# temporary files has removed it; an error naming it where that fails,
# before any work that would need it.
session_tempdir <- function() {
  tmp <- tempdir(check = TRUE)
  if (!dir.exists(tmp))
    tdq_fail(sprintf(paste("the session's temporary directory '%s' has been removed and could not be made",
                           "again; give the residual files a directory of your own with `dir`"), tmp))
  tmp
}

# The fit's middle term through the library's residual files in `dir`, or
# in a temporary directory of its own, removed afterwards, when `dir` is
# NULL: the residuals accumulated into the files and the middle term read
# from them.  The steps are those of tdq_residuals_accumulate() and
# tdq_meat_file() without their front doors: the fit has checked its
# arrays already, and holds the lock on a `dir` of the user's from before
# its search (hold_file_route()); a temporary directory is this process's
# alone, named by no one else.
middle_files <- function(G, w, resid, scale, dir, progress) {
  if (is.null(dir)) {
    dir <- tempfile("tdqS4-", tmpdir = session_tempdir())
    if (!dir.create(dir) || !dir.exists(dir))
      tdq_fail(sprintf("could not create the temporary directory '%s' for the residual files; give one with `dir`", dir))
    on.exit(unlink(dir, recursive = TRUE), add = TRUE)
    dir <- normalizePath(dir)
  }
  show <- show_progress(progress, c(file_bytes = accumulation_bytes(nrow(resid), ncol(resid))))
  accumulate_files(resid, scale, dir, show)
  file_middle_term(G, w, dir)
}

# ---- the files before and after a call ------------------------------------

is_symlink <- function(path) nzchar(Sys.readlink(path))

is_writable <- function(path) file.access(path, 2L) == 0L

# The library reads `path` as an n by n matrix: it must hold exactly that.
# A longer file was written for a larger n, and reading its first n * n
# doubles would give a matrix of the wrong elements.
check_file_read <- function(path, n) {
  size <- file.size(path)
  need <- file_bytes(n)
  what <- sprintf("%.0f bytes (%d by %d doubles)", need, n, n)
  if (dir.exists(path))
    tdq_fail(sprintf("residual file '%s' is a directory; it must be a file of %s", path, what))
  if (is.na(size))
    tdq_fail(sprintf("residual file '%s' does not exist; it must hold %s", path, what))
  if (size < need)
    tdq_fail(sprintf("residual file '%s' is too short: it holds %.0f bytes, expected %s", path, size, what))
  if (size > need) {
    m <- sqrt(size / 8)
    other <- if (m == round(m)) sprintf("; it is the size of a file for n = %.0f", m) else ""
    tdq_fail(sprintf("residual file '%s' is too long: it holds %.0f bytes, expected exactly %s%s",
                     path, size, what, other))
  }
  invisible(size)
}

# Makes sure that the library writes `path` from nothing: afterwards its
# full size then shows that this call wrote it, where a file left by an
# earlier call would otherwise pass for the result.  A regular file is
# removed (which also parts it from any hard link to the other file); a
# symbolic link is kept, and the file it points to emptied.
prepare_output <- function(path, dir) {
  if (basename(path) == .tdq_files[["trial"]]) forget_rescaled(dir)
  if (dir.exists(path))
    tdq_fail(sprintf("residual file '%s' is a directory; remove it so that the file can be written", path))
  if (!file.exists(path)) {
    if (!is_writable(dir))
      tdq_fail(sprintf("directory '%s' is not writable: residual file '%s' cannot be created", dir, path))
    return(invisible())
  }
  if (!is_writable(path))
    tdq_fail(sprintf("residual file '%s' exists but cannot be written (read-only, or another user's); change its permissions or remove it",
                     path))
  if (is_symlink(path)) {
    con <- tryCatch(file(path, "wb"), error = function(e) NULL, warning = function(w) NULL)
    if (!is.null(con)) close(con)
  } else {
    unlink(path)
  }
  size <- file.size(path)
  if (!is.na(size) && size > 0)
    tdq_fail(sprintf("residual file '%s' could not be replaced: it still holds %.0f bytes of an earlier matrix",
                     path, size))
  invisible()
}

# After `by` has written `path`: it must hold exactly the n by n matrix.
# Anything else is unusable (part of a matrix, or nothing) and is removed so
# that no later step reads it.
check_file_written <- function(path, n, by) {
  size <- if (dir.exists(path)) NA else file.size(path)
  need <- file_bytes(n)
  if (!is.na(size) && size == need) return(invisible(size))
  held <- if (is.na(size)) "nothing" else sprintf("%.0f bytes", size)
  fate <- if (is.na(size)) "" else if (unlink(path) == 0L && !file.exists(path))
    "; the unusable file was removed" else "; the file is unusable and could not be removed: delete it"
  tdq_fail(sprintf("%s did not write residual file '%s' in full: it holds %s, expected %.0f bytes (%d by %d doubles)%s; is the directory writable and the disk not full?",
                   by, path, held, need, n, n, fate))
}

# addResidualFile reads "residuals.tdq" while it writes "trialresiduals.tdq";
# were they one file (a symbolic link), the write would destroy the matrix
# it is reading.
refuse_same_file <- function(dir) {
  paths <- file.path(dir, .tdq_files)
  if (!all(file.exists(paths)) && !any(is_symlink(paths))) return(invisible())
  real <- normalizePath(paths, mustWork = FALSE)
  if (real[1L] == real[2L])
    tdq_fail(sprintf("residual files '%s' and '%s' are the same file ('%s'); the trial file must be a file of its own",
                     paths[2L], paths[1L], real[1L]))
  invisible()
}

# 1 / (s * s) must be a finite positive number: otherwise every element of
# the trial file is infinite, or the outer product vanishes.  And the
# largest cross-product r[j] r[i] / s^2 must stay finite too.
check_scale <- function(scale, resid_max) {
  sq <- scale * scale
  inv <- 1 / sq
  bad <- !(is.finite(sq) & sq > 0 & is.finite(inv))
  if (any(bad))
    tdq_stop("scale", "a number whose square and the square's reciprocal are finite and non-zero", scale[bad][1L])
  over <- !is.finite(inv * (resid_max * resid_max))
  if (any(over))
    tdq_fail(sprintf("`resid` and `scale` give cross-products beyond double range: the largest |resid| is %g and the scale %g",
                     resid_max, scale[over][1L]))
  invisible(scale)
}

# ---- the exported functions -------------------------------------------------

tdq_residuals_new <- function(n, dir) {
  n <- as_count(n, "n")
  dir <- as_dir(dir)
  path <- file.path(dir, .tdq_files[["residuals"]])
  with_dir_lock(dir, {
    check_space(dir, file_bytes(n), sprintf("a residual file for n = %d", n), existing_bytes(path))
    mark_unfinished(dir, .tdq_by_hand)
    new_residual_file(n, dir)
  })
  invisible(path)
}

tdq_residuals_done <- function(dir) {
  dir <- as_dir(dir)
  trial <- file.path(dir, .tdq_files[["trial"]])
  with_dir_lock(dir, {
    size <- if (dir.exists(trial)) NA else file.size(trial)
    if (is.na(size) || size == 0)
      tdq_fail(sprintf("residual file '%s' %s: there is no sum to say complete; add a trial with tdq_residuals_add() first",
                       trial, if (is.na(size)) "does not exist" else "is empty"))
    said <- unfinished(dir)
    if (!is.null(said) && grepl(.tdq_by_hand, said, fixed = TRUE) && !by_hand_added(dir))
      tdq_fail(sprintf(paste("no trial has been added since tdq_residuals_new() began the sum in '%s':",
                             "residual file '%s' is an earlier sum's; add the trials with tdq_residuals_add() first"),
                       dir, trial))
    mark_finished(dir)
  })
  invisible(trial)
}

new_residual_file <- function(n, dir) {
  path <- file.path(dir, .tdq_files[["residuals"]])
  prepare_output(path, dir)
  in_dir(dir, c_newResidualFile(n))
  check_file_written(path, n, "newResidualFile")
}

tdq_residuals_add <- function(resid, scale = 1, dir) {
  resid <- as_resid(resid, "resid")
  n <- length(resid)
  scale <- as_number(scale, "scale", positive = TRUE)
  check_scale(scale, max(abs(resid)))
  dir <- as_dir(dir)
  trial <- file.path(dir, .tdq_files[["trial"]])
  with_dir_lock(dir, {
    refuse_same_file(dir)
    check_file_read(file.path(dir, .tdq_files[["residuals"]]), n)
    check_space(dir, file_bytes(n), sprintf("a trial residual file for n = %d", n), existing_bytes(trial))
    add_trial_file(resid, scale, n, dir)
    note_by_hand_added(dir)
  })
  invisible(trial)
}

# One addResidualFile call, checked on both sides.
add_trial_file <- function(resid, scale, n, dir) {
  check_file_read(file.path(dir, .tdq_files[["residuals"]]), n)
  trial <- file.path(dir, .tdq_files[["trial"]])
  prepare_output(trial, dir)
  in_dir(dir, c_addResidualFile(n, scale, resid))
  check_file_written(trial, n, "addResidualFile")
}

# The trial file becomes the start of the next trial.  A rename moves no
# data; symbolic links (files kept on another disk) are copied through.
trial_file_to_residuals <- function(dir, n, t) {
  paths <- file.path(dir, .tdq_files)
  moved <- !any(is_symlink(paths)) && file.rename(paths[2L], paths[1L])
  if (!moved && !file.copy(paths[2L], paths[1L], overwrite = TRUE))
    tdq_fail(sprintf("could not copy '%s' onto '%s' after trial %d", paths[2L], paths[1L], t))
  check_file_written(paths[1L], n, sprintf("the step after trial %d", t))
}

# The bytes an accumulation moves through the files: each trial reads one
# n by n file and writes the other, which then becomes the next trial's.
accumulation_bytes <- function(n, ntrials) 3 * file_bytes(n) * ntrials

tdq_residuals_accumulate <- function(resid, scale = 1, dir, progress = NA) {
  resid <- as_resid_matrix(resid)
  n <- nrow(resid)
  ntrials <- ncol(resid)
  scale <- as_trial_scales(scale, ntrials)
  check_scale(scale, max(abs(resid)))
  progress <- as_progress(progress, "only for long runs in interactive sessions")
  show <- show_progress(progress, c(file_bytes = accumulation_bytes(n, ntrials)))
  dir <- as_dir(dir)
  with_dir_lock(dir, accumulate_files(resid, scale, dir, show))
  invisible(file.path(dir, .tdq_files[["trial"]]))
}

# The accumulation itself, under the directory's lock.
accumulate_files <- function(resid, scale, dir, show) {
  n <- nrow(resid)
  ntrials <- ncol(resid)
  refuse_same_file(dir)
  paths <- file.path(dir, .tdq_files)
  check_accumulation_space(dir, n, sprintf("accumulating %d trials of %d residuals", ntrials, n))
  # The marker goes first and stays until the last trial is in: files left
  # by a process killed in between (a signal that no handler sees) hold
  # part of a sum and are refused by any later step.  Then both files go,
  # so that a failure at any point leaves no matrix of an earlier run
  # behind; an interrupt or an error removes them.
  # An R error or an interrupt still runs the handler: before the first
  # file is touched it only drops the marker, afterwards it removes the
  # files too, and the marker once they are gone.
  state <- "preparing"
  on.exit(switch(state,
                 preparing = drop_marker(dir),
                 running = if (unlink(paths) == 0L && !any(file.exists(paths))) drop_marker(dir)),
          add = TRUE, after = FALSE)
  mark_unfinished(dir, sprintf("an accumulation of %d trials", ntrials))
  for (p in paths) prepare_output(p, dir)
  state <- "running"
  with_progress_steps(show, ntrials, function(tick) {
    new_residual_file(n, dir)
    for (t in seq_len(ntrials)) {
      add_trial_file(resid[, t], scale[t], n, dir)
      # addResidualFile always starts again from "residuals.tdq"; making
      # the running sum the start of the next trial is the caller's job.
      if (t < ntrials) trial_file_to_residuals(dir, n, t)
      tick()
    }
  })
  state <- "done"
  mark_finished(dir)
}

tdq_meat_file <- function(grad, weights, dir) {
  grad <- as_grad(grad)
  w <- as_weights(weights, "weights", nrow(grad), inf = TRUE)
  dir <- as_dir(dir)
  with_dir_lock(dir, file_middle_term(grad, w, dir))
}

# The middle term from the trial file, under the directory's lock.  The
# library rescales the file in place, K into V; the directory records
# that it did, and with which weights.  A later call with those weights
# gives the same middle term, bit for bit, from the library with unit
# weights, which leave V as it is and form the same product from it; a
# call with other weights is refused, since the file no longer holds K.
file_middle_term <- function(grad, w, dir) {
  n <- nrow(grad)
  np <- ncol(grad)
  refuse_unfinished(dir)
  trial <- file.path(dir, .tdq_files[["trial"]])
  check_file_read(trial, n)
  if (!is_writable(trial))
    tdq_fail(sprintf("residual file '%s' cannot be written (read-only, or another user's): the middle term rescales it in place",
                     trial))
  held <- rescaled(dir, trial)
  wh <- value_hash(w)
  if (!is.null(held) && !identical(held$weights, wh))
    tdq_fail(sprintf(paste("residual file '%s' has been rescaled in place already, by tdq_meat_file() with",
                           "other weights (it holds V = K / (w_j w_i) for those, as '%s' records): it no",
                           "longer holds the sum K; accumulate the residuals again for these weights"),
                     trial, file.path(dir, .tdq_rescaled_file)))
  # The rewrite in place is marked too: a file left half rescaled by a
  # killed process holds neither matrix.  Within R the call ends with the
  # file intact or short (which the check below sees), so the handler
  # drops the marker on every way out but the process's death, and a
  # rescaling that could not be recorded.  (Unit weights on a file already
  # rescaled rewrite the same bytes, but its record follows the file's
  # time, and is written again afterwards.)
  recorded <- TRUE
  on.exit(if (recorded) drop_marker(dir), add = TRUE, after = FALSE)
  mark_unfinished(dir, "the rescaling of trialresiduals.tdq by tdq_meat_file()")
  # In the caller's units wherever the weights' products and the gradient
  # stay in double range (the same bits as ever); otherwise on a gradient
  # and weights scaled by powers of two, the middle term scaled back, and
  # the file left in the scaled units, as its exponent says.  A file
  # rescaled already holds V 2^p, p its recorded exponent (0 for none).
  # A file rescaled already is read with unit weights, and as K 2^-p.
  p <- if (is.null(held) || is.na(held$pow2)) NULL else held$pow2
  call <- middle_in_range(grad, if (is.null(held)) w else rep(1, n), NA,
                          function(G, w, e) in_dir(dir, c_inner_sandwichFile(G, w, n, np)),
                          ek = if (is.null(p)) 0 else -p, scaled = !is.null(p))
  meat <- call$value
  back <- call$back
  pow2 <- if (is.null(held) || !is.null(p)) call$pow2
  size <- file.size(trial)
  # A rewrite that fails half-way leaves the file emptied.
  if (is.na(size) || size != file_bytes(n))
    tdq_fail(sprintf("inner_sandwichFile could not rewrite residual file '%s': it now holds %s, expected %.0f bytes (%d by %d doubles); accumulate the residuals again",
                     trial, if (is.na(size)) "nothing" else sprintf("%.0f bytes", size),
                     file_bytes(n), n, n))
  if (!is.null(held) || any(w != 1)) recorded <- record_rescaled(dir, trial, wh, pow2)
  # The inputs are finite and the weights positive, so a NaN or an infinity
  # comes from the file (unreadable, or holding such values) or from
  # products beyond double range.
  if (!all(is.finite(meat)))
    tdq_fail(sprintf("the middle term from residual file '%s' contains NaN or Inf: the file could not be read or rewritten in full, holds NaN or Inf, or its products overflow; the file is not usable for another call: accumulate the residuals again",
                     trial))
  if (!recorded)
    tdq_fail(sprintf(paste("could not record in '%s' that residual file '%s' has been rescaled; the directory",
                           "stays marked unfinished: accumulate the residuals again"),
                     file.path(dir, .tdq_rescaled_file), trial))
  if (back != 0) meat <- check_scaled_back(meat, times_pow2(meat, back), "the middle term")
  meat <- middle_matrix(meat, grad)
  attr(meat, "file_pow2") <- pow2
  meat
}

tdq_residuals_read <- function(n, dir, file = c("trialresiduals.tdq", "residuals.tdq")) {
  n <- as_count(n, "n")
  file <- as_choice(file, "file", .tdq_files[c("trial", "residuals")])
  check_int_size(as.double(n) * n, sprintf("`n` gives an in-memory copy of '%s' of %d by %d", file, n, n))
  dir <- as_dir(dir)
  path <- file.path(dir, file)
  with_dir_lock(dir, {
    check_file_read(path, n)
    said <- unfinished(dir)
    if (!is.null(said))
      tdq_warn(paste0("tdq_residuals_read(): ", unfinished_message(dir, said)), "tdq_unfinished")
    read_file_matrix(path, n)
  }, exclusive = FALSE)
}

read_file_matrix <- function(path, n) {
  con <- file(path, "rb")
  on.exit(close(con), add = TRUE)
  matrix(readBin(con, "double", n = n * n, size = 8L, endian = "little"), n, n)
}

# ---- the arguments of the residual files' functions -------------------------

# A scale for each of `ntrials` trials: one positive number for all, or
# one each.
as_trial_scales <- function(scale, ntrials) {
  if (!is_real(scale) || !(length(scale) %in% c(1L, ntrials)) || !all(is.finite(scale)) || any(scale <= 0))
    tdq_stop("scale", sprintf("one positive number or %d of them (one per trial)", ntrials), scale)
  rep_len(as.double(scale), ntrials)
}

# Residuals of several trials as an n by T matrix: from a matrix (one
# column per trial), a dimx by dimy by T array, or a list of equally long
# vectors or matrices.
as_resid_matrix <- function(resid, arg = "resid") {
  expected <- paste("a numeric matrix (one column per trial), a numeric",
                    "array whose last dimension counts the trials, or a list",
                    "of numeric vectors of equal length")
  if (is.list(resid) && !is.data.frame(resid)) {
    if (length(resid) < 1L || !all(vapply(resid, is_real, logical(1))))
      tdq_stop(arg, expected, resid)
    lens <- lengths(resid)
    if (any(lens != lens[1L]) || lens[1L] < 1L)
      tdq_stop(arg, paste0(expected, " (the list's elements differ in length)"), resid)
    resid <- matrix(unlist(resid, use.names = FALSE), lens[1L], length(resid))
  } else if (is_real(resid) && length(dim(resid)) >= 2L) {
    d <- dim(resid)
    resid <- matrix(as.double(resid), prod(d[-length(d)]), d[length(d)])
  } else {
    tdq_stop(arg, expected, resid)
  }
  if (length(resid) < 1L) tdq_stop(arg, expected, resid)
  if (!all(is.finite(resid))) tdq_stop(arg, paste0(expected, " of finite values (no NA, NaN or Inf)"))
  storage.mode(resid) <- "double"
  resid
}
