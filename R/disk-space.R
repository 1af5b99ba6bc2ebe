# Free space on disk, checked before a step writes large files, so that
# a full disk stops it before it has spent its time.

# Bytes that this user may still write in the file system of `dir`, or NA
# when the system does not say.
disk_free <- function(dir) {
  free <- tryCatch(ps::ps_disk_usage(dir)$available, error = function(e) NA_real_)
  if (length(free) != 1L) NA_real_ else as.double(free)
}

show_bytes <- function(b) {
  units <- c("bytes", "kB", "MB", "GB", "TB", "PB", "EB")
  e <- if (b < 1000) 0 else min(length(units) - 1, floor(log10(b) / 3))
  if (e == 0) sprintf("%.0f bytes", b) else sprintf("%.0f bytes (%.3g %s)", b, b / 1000^e, units[e + 1])
}

# Stops before anything is written when `need` bytes are more than the file
# system of `dir` has free, counting the `replaced` bytes of files that the
# step empties first.  When the space cannot be queried the step goes on,
# and the size checks after it catch a full disk.
check_space <- function(dir, need, what, replaced = 0) {
  free <- disk_free(dir)
  if (!is.na(free) && free + replaced < need)
    tdq_fail(sprintf("%s needs %s on disk, but the file system of '%s' has only %s free%s",
                     what, show_bytes(need), dir, show_bytes(free),
                     if (replaced > 0) sprintf(" (plus %s of the files it replaces)", show_bytes(replaced)) else ""))
  invisible(free)
}

existing_bytes <- function(paths) {
  s <- file.size(paths)
  sum(s[!is.na(s) & !dir.exists(paths)])
}
