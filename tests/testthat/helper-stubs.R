# Replaces a function of the package's namespace for the rest of the test,
# for faults that cannot be made for real (a full disk, a library call that
# writes nothing).
local_stub <- function(name, value, env = parent.frame()) {
  ns <- asNamespace("tdqS4")
  was <- get(name, envir = ns)
  withr::defer(assignInNamespace(name, was, "tdqS4"), envir = env)
  assignInNamespace(name, value, "tdqS4")
  invisible(was)
}

# Runs R code in a fresh R process with this session's library path and
# returns what it printed (stdout and stderr) and its exit status.  R CMD
# check's start-up file (R_TESTS) is this session's, not the child's.
# `vmem` (KiB) limits the child's address space, as `ulimit -v` does.
run_child_r <- function(code, args = character(), env = character(), vmem = NULL) {
  # AddressSanitizer reserves terabytes of address space for its shadow
  # memory at start-up, which no such limit leaves room for.
  if (!is.null(vmem) && grepl("libasan", Sys.getenv("LD_PRELOAD"), fixed = TRUE))
    testthat::skip("an address-space limit leaves AddressSanitizer no room for its shadow memory")
  script <- tempfile(fileext = ".R")
  writeLines(code, script)
  on.exit(unlink(script))
  rscript <- shQuote(file.path(R.home("bin"), "Rscript"))
  cmd <- if (is.null(vmem)) file.path(R.home("bin"), "Rscript") else "/bin/sh"
  cmd_args <- if (is.null(vmem)) c("--vanilla", script, args) else
    c("-c", shQuote(sprintf("ulimit -v %d && exec %s --vanilla %s %s", vmem, rscript, shQuote(script),
                            paste(shQuote(args), collapse = " "))))
  out <- suppressWarnings(system2(cmd, cmd_args,
                                  stdout = TRUE, stderr = TRUE,
                                  env = c(paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep)),
                                          "R_TESTS=", env)))
  list(output = paste(out, collapse = "\n"), status = attr(out, "status") %||% 0L)
}

`%||%` <- function(a, b) if (is.null(a)) b else a

file_raw <- function(path) readBin(path, "raw", file.size(path))

# Starts R code in a fresh R process without waiting for it, as
# run_child_r() does; returns the file that collects its output.
start_child_r <- function(code, args = character()) {
  script <- tempfile(fileext = ".R")
  out <- tempfile(fileext = ".out")
  writeLines(code, script)
  system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", script, args),
          stdout = out, stderr = out, wait = FALSE,
          env = c(paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep)), "R_TESTS="))
  out
}

# Waits (at most `timeout` seconds) until `path` exists and holds a line.
wait_for_line <- function(path, timeout = 30) {
  t0 <- Sys.time()
  while (!file.exists(path) || !length(readLines(path, warn = FALSE))) {
    if (as.double(Sys.time() - t0, units = "secs") > timeout) return(NULL)
    Sys.sleep(0.02)
  }
  readLines(path, warn = FALSE)
}
