# The R process's peak memory, for the benchmarks that run each case in a
# child process of its own (Linux: the resident high-water mark, VmHWM).

# Peak memory from here on: writing 5 to clear_refs resets VmHWM.
reset_peak <- function() {
  tryCatch({ writeLines("5", "/proc/self/clear_refs"); TRUE }, error = function(e) FALSE,
           warning = function(w) FALSE)
}
peak_bytes <- function() {
  st <- readLines("/proc/self/status")
  1024 * as.numeric(sub("^VmHWM:\\s*([0-9]+) kB$", "\\1", grep("^VmHWM:", st, value = TRUE)))
}
