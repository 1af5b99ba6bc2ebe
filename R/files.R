# The residual cross-product files.
#
# For large grids the n by n matrix of residual cross-products does not fit
# in memory, so the library keeps it in two files with fixed names,
# "residuals.tdq" and "trialresiduals.tdq", in the current working
# directory.  Each file is n * n little-endian doubles, column-major, with
# no header: the library cannot tell a short or missing file from a good
# one and reports nothing.  So these wrappers
#   - change into the directory the user names and always change back,
#     also when an error interrupts them;
#   - check that the file a call reads exists and is long enough before the
#     call, and that the file it writes has the full size after it;
#   - turn the NaN that a failed read leaves in the middle term into an
#     error.

.tdq_files <- c(residuals = "residuals.tdq", trial = "trialresiduals.tdq")

in_dir <- function(dir, code) {
  old <- setwd(dir)
  on.exit(setwd(old), add = TRUE)
  force(code)
}

file_bytes <- function(n) 8 * as.double(n)^2

# `file` is relative to the working directory (the call runs in `dir`);
# `dir` is only for the message.
check_file_read <- function(file, n, dir = NULL) {
  shown <- if (is.null(dir)) file else file.path(dir, file)
  size <- file.size(file)
  need <- file_bytes(n)
  if (dir.exists(file))
    tdq_fail(sprintf("residual file '%s' is a directory; it must be a file of %.0f bytes (%d by %d doubles)",
                     shown, need, n, n))
  if (is.na(size))
    tdq_fail(sprintf("residual file '%s' does not exist; it must hold %.0f bytes (%d by %d doubles)",
                     shown, need, n, n))
  if (size < need)
    tdq_fail(sprintf("residual file '%s' is too short: it holds %.0f bytes, expected %.0f (%d by %d doubles)",
                     shown, size, need, n, n))
  invisible(size)
}

check_file_written <- function(file, n, dir, by) {
  size <- if (dir.exists(file)) NA else file.size(file)
  need <- file_bytes(n)
  if (is.na(size) || size != need)
    tdq_fail(sprintf("%s did not write residual file '%s' in full: it holds %s, expected %.0f bytes (%d by %d doubles); is the directory writable and the disk not full?",
                     by, file.path(dir, file),
                     if (is.na(size)) "nothing" else sprintf("%.0f bytes", size), need, n, n))
  invisible(size)
}

tdq_residuals_new <- function(n, dir) {
  n <- as_count(n, "n")
  dir <- as_dir(dir)
  in_dir(dir, {
    c_newResidualFile(n)
    check_file_written(.tdq_files[["residuals"]], n, dir, "newResidualFile")
  })
  invisible(file.path(dir, .tdq_files[["residuals"]]))
}

tdq_residuals_add <- function(resid, scale = 1, dir) {
  resid <- as_resid(resid, "resid")
  n <- length(resid)
  scale <- as_number(scale, "scale", positive = TRUE)
  dir <- as_dir(dir)
  in_dir(dir, add_one(resid, scale, n, dir))
  invisible(file.path(dir, .tdq_files[["trial"]]))
}

# One addResidualFile call in the current directory, checked on both sides.
add_one <- function(resid, scale, n, dir) {
  check_file_read(.tdq_files[["residuals"]], n, dir)
  c_addResidualFile(n, scale, resid)
  check_file_written(.tdq_files[["trial"]], n, dir, "addResidualFile")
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

# An accumulation is long when it moves more than about 2 GB through the
# files: the user then sees a progress bar (in interactive sessions).
is_interactive <- function() interactive()

is_long_run <- function(n, ntrials) 3 * file_bytes(n) * ntrials > 2e9

tdq_residuals_accumulate <- function(resid, scale = 1, dir, progress = NA) {
  resid <- as_resid_matrix(resid)
  n <- nrow(resid)
  ntrials <- ncol(resid)
  if (!is_real(scale) || !(length(scale) %in% c(1L, ntrials)) || !all(is.finite(scale)) || any(scale <= 0))
    tdq_stop("scale", sprintf("one positive number or %d of them (one per trial)", ntrials), scale)
  scale <- rep_len(as.double(scale), ntrials)
  if (!is.logical(progress) || length(progress) != 1L)
    tdq_stop("progress", "TRUE, FALSE or NA (NA: only for long runs in interactive sessions)", progress)
  show <- if (is.na(progress)) is_interactive() && is_long_run(n, ntrials) else progress
  dir <- as_dir(dir)
  if (show) {
    bar <- utils::txtProgressBar(min = 0, max = ntrials, style = 3)
    on.exit(close(bar), add = TRUE)
  }
  in_dir(dir, {
    c_newResidualFile(n)
    check_file_written(.tdq_files[["residuals"]], n, dir, "newResidualFile")
    for (t in seq_len(ntrials)) {
      add_one(resid[, t], scale[t], n, dir)
      # addResidualFile always starts again from "residuals.tdq"; making the
      # running sum the start of the next trial is the caller's job.
      if (t < ntrials &&
          !file.copy(.tdq_files[["trial"]], .tdq_files[["residuals"]], overwrite = TRUE))
        tdq_fail(sprintf("could not copy '%s' onto '%s' after trial %d",
                         file.path(dir, .tdq_files[["trial"]]),
                         file.path(dir, .tdq_files[["residuals"]]), t))
      if (show) utils::setTxtProgressBar(bar, t)
    }
  })
  invisible(file.path(dir, .tdq_files[["trial"]]))
}

tdq_meat_file <- function(grad, weights, dir) {
  grad <- as_grad(grad)
  n <- nrow(grad)
  np <- ncol(grad)
  w <- as_weights(weights, "weights", n)
  dir <- as_dir(dir)
  trial <- .tdq_files[["trial"]]
  res <- in_dir(dir, {
    check_file_read(trial, n, dir)
    meat <- c_inner_sandwichFile(grad, w, n, np)
    list(meat = meat, size = file.size(trial))
  })
  meat <- res$meat
  # A rewrite that fails half-way leaves the file emptied.
  if (is.na(res$size) || res$size < file_bytes(n))
    tdq_fail(sprintf("inner_sandwichFile could not rewrite residual file '%s': it now holds %s, expected %.0f bytes (%d by %d doubles); accumulate the residuals again",
                     file.path(dir, trial), if (is.na(res$size)) "nothing" else sprintf("%.0f bytes", res$size),
                     file_bytes(n), n, n))
  # The inputs are finite and the weights positive, so a NaN can only come
  # from the file: unreadable, or holding NaN itself.
  if (anyNA(meat))
    tdq_fail(sprintf("the middle term from residual file '%s' contains NaN: the file could not be read in full or holds NaN",
                     file.path(dir, trial)))
  matrix(meat, np, np, dimnames = meat_dimnames(grad))
}

tdq_residuals_read <- function(n, dir, file = c("trialresiduals.tdq", "residuals.tdq")) {
  n <- as_count(n, "n")
  if (!is.character(file) || !(file[1L] %in% .tdq_files))
    tdq_stop("file", "\"trialresiduals.tdq\" or \"residuals.tdq\"", file)
  file <- file[1L]
  check_int_size(as.double(n) * n, sprintf("`n` gives an in-memory copy of '%s' of %d by %d", file, n, n))
  dir <- as_dir(dir)
  path <- file.path(dir, file)
  check_file_read(path, n)
  con <- file(path, "rb")
  on.exit(close(con))
  matrix(readBin(con, "double", n = n * n, size = 8L, endian = "little"), n, n)
}
