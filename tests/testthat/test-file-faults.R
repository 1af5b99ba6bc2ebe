# The residual files when something goes wrong: files of another size, a
# full disk, a write that did not happen, linked files, interrupted runs,
# another process in the directory, a vanished working directory, values
# beyond double range.

test_that("a file of another n is refused by every reader, naming both sizes", {
  d <- local_dir()
  tdq_residuals_accumulate(matrix(1:10, 5, 2), dir = d)  # files for n = 5
  G <- matrix(1, 4, 6)
  long <- "is too long: it holds 200 bytes, expected exactly 128 bytes \\(4 by 4 doubles\\); it is the size of a file for n = 5"
  expect_error(tdq_residuals_add(1:4, dir = d), paste0("'.*/residuals.tdq' ", long), class = "tdq_error")
  expect_error(tdq_meat_file(G, 1, d), paste0("'.*/trialresiduals.tdq' ", long), class = "tdq_error")
  expect_error(tdq_residuals_read(4, d), long, class = "tdq_error")
  expect_error(tdq_residuals_read(6, d), "too short: it holds 200 bytes, expected 288 bytes", class = "tdq_error")
  # Nothing was changed by the refusals.
  expect_identical(tdq_residuals_read(5, d), outer(1:5, 1:5) + outer(6:10, 6:10))
})

test_that("free space is checked before anything is written, with the sizes in the message", {
  d <- local_dir()
  # A real query: no file system has room for a file of 3.7e19 bytes.
  expect_error(tdq_residuals_new(2147483647, d),
               "a residual file for n = 2147483647 needs [0-9]+ bytes \\(36\\.9 EB\\) on disk, but the file system of '.*' has only [0-9]+ bytes",
               class = "tdq_error")
  expect_identical(list.files(d), "tdqS4.lock")

  local_stub("disk_free", function(dir) 1000)
  expect_error(tdq_residuals_new(12, d), "needs 1152 bytes \\(1\\.15 kB\\) on disk, but .* has only 1000 bytes \\(1 kB\\) free",
               class = "tdq_error")
  # An accumulation holds both files at once: 16 n^2 bytes.
  expect_error(tdq_residuals_accumulate(matrix(1, 10, 3), dir = d),
               "accumulating 3 trials of 10 residuals needs 1600 bytes \\(1\\.6 kB\\) on disk", class = "tdq_error")
  expect_identical(list.files(d), "tdqS4.lock")
  # The bytes of the files that a step replaces count as free.
  local_stub("disk_free", function(dir) Inf)
  tdq_residuals_new(10, d)
  local_stub("disk_free", function(dir) 0)
  expect_silent(tdq_residuals_new(10, d))
  expect_error(tdq_residuals_add(1:10, dir = d), "needs 800 bytes .* has only 0 bytes free", class = "tdq_error")
  # A file system that does not say how much is free does not stop the work.
  local_stub("disk_free", function(dir) NA_real_)
  expect_silent(tdq_residuals_add(1:10, dir = d))
})

test_that("a write that did not happen is an error, never the old matrix passed off as new", {
  d <- local_dir()
  tdq_residuals_new(3, d)
  tdq_residuals_add(c(1, 2, 3), dir = d)
  # The library leaves a file alone when it cannot open it; here it writes
  # nothing at all.
  local_stub("c_newResidualFile", function(n) invisible(NULL))
  local_stub("c_addResidualFile", function(n, scale, resid) invisible(NULL))
  expect_error(tdq_residuals_add(c(5, 5, 5), dir = d),
               "addResidualFile did not write residual file '.*trialresiduals.tdq' in full: it holds nothing",
               class = "tdq_error")
  expect_error(tdq_residuals_new(3, d), "newResidualFile did not write residual file '.*/residuals.tdq'",
               class = "tdq_error")
  expect_error(tdq_residuals_accumulate(matrix(1, 3, 2), dir = d), "did not write", class = "tdq_error")
  expect_false(any(file.exists(file.path(d, c("residuals.tdq", "trialresiduals.tdq")))))

  # A part-written file is removed, so that no later step reads it.
  local_stub("c_newResidualFile", function(n) writeBin(numeric(5), "residuals.tdq"))
  expect_error(tdq_residuals_new(3, d), "it holds 40 bytes, expected 72 bytes .*; the unusable file was removed",
               class = "tdq_error")
  expect_false(file.exists(file.path(d, "residuals.tdq")))
})

test_that("a file that cannot be written is refused before the call and left as it was", {
  d <- local_dir()
  tdq_residuals_accumulate(matrix(1:6, 3, 2), dir = d)
  files <- file.path(d, c("residuals.tdq", "trialresiduals.tdq"))
  before <- lapply(files, file_raw)
  if (Sys.info()[["effective_user"]] != "root") {
    Sys.chmod(files, "0444")
    withr::defer(Sys.chmod(files, "0644"))
  } else {
    # root writes read-only files; stand in for a file of another user.
    local_stub("is_writable", function(path) !grepl("\\.tdq$", path))
  }
  expect_error(tdq_residuals_new(3, d), "residual file '.*/residuals.tdq' exists but cannot be written",
               class = "tdq_error")
  expect_error(tdq_residuals_add(1:3, dir = d), "'.*/trialresiduals.tdq' exists but cannot be written",
               class = "tdq_error")
  expect_error(tdq_residuals_accumulate(matrix(1, 3, 2), dir = d), "exists but cannot be written",
               class = "tdq_error")
  expect_error(tdq_meat_file(matrix(1, 3, 6), 1, d), "'.*/trialresiduals.tdq' cannot be written .*rescales it in place",
               class = "tdq_error")
  expect_identical(lapply(files, file_raw), before)
})

test_that("trialresiduals.tdq linked to residuals.tdq is refused, naming both, and nothing is lost", {
  d <- local_dir()
  tdq_residuals_new(30, d)
  res <- file.path(d, "residuals.tdq")
  trial <- file.path(d, "trialresiduals.tdq")
  file.symlink(res, trial)
  before <- file_raw(res)
  same <- "residual files '.*/trialresiduals.tdq' and '.*/residuals.tdq' are the same file"
  expect_error(tdq_residuals_add(1:30, dir = d), same, class = "tdq_error")
  expect_error(tdq_residuals_accumulate(matrix(1, 30, 2), dir = d), same, class = "tdq_error")
  expect_identical(file_raw(res), before)
  # The other way round too.
  unlink(c(res, trial))
  tdq_residuals_new(30, d)
  file.rename(res, trial)
  file.symlink(trial, res)
  expect_error(tdq_residuals_add(1:30, dir = d), same, class = "tdq_error")
  expect_identical(file_raw(trial), before)
})

test_that("a hard link between the files is parted before the trial file is written", {
  d <- local_dir()
  res <- file.path(d, "residuals.tdq")
  trial <- file.path(d, "trialresiduals.tdq")
  tdq_residuals_new(30, d)
  skip_if_not(file.link(res, trial), "no hard links on this file system")
  tdq_residuals_add(1:30, dir = d)
  expect_identical(read_part_sum(30, d, "residuals.tdq"), matrix(0, 30, 30))
  expect_identical(read_part_sum(30, d), outer(1:30, 1:30) + 0)
})

test_that("an interrupted accumulation leaves no partial files behind", {
  d <- local_dir()
  files <- file.path(d, c("residuals.tdq", "trialresiduals.tdq"))
  r <- matrix(rnorm(40), 10, 4)
  tdq_residuals_accumulate(r, dir = d)  # a complete earlier run
  add <- get("c_addResidualFile", asNamespace("tdqS4"))
  calls <- 0
  local_stub("c_addResidualFile", function(n, scale, resid) {
    calls <<- calls + 1
    # An interrupt and an error leave the call alike (testthat takes a real
    # interrupt for the user's).
    if (calls == 3) stop("interrupted in trial 3")
    add(n, scale, resid)
  })
  expect_error(tdq_residuals_accumulate(r, dir = d), "interrupted in trial 3")
  expect_false(any(file.exists(files)))
  expect_error(tdq_meat_file(matrix(1, 10, 6), 1, d), "does not exist", class = "tdq_error")
})

test_that("a fit's file route holds a directory of the user's up to its middle term, and then frees it", {
  d <- local_dir()
  held_by_other <- function() {
    child <- run_child_r(c("d <- commandArgs(TRUE)[1]",
                           "lk <- filelock::lock(file.path(d, 'tdqS4.lock'), timeout = 0)",
                           "cat(if (is.null(lk)) 'held' else 'free', '\\n')"), d)
    trimws(child$output)
  }
  seen <- NULL
  middle <- local_stub("file_middle_term", function(grad, w, dir) {
    seen <<- held_by_other()
    middle(grad, w, dir)
  })
  fit <- tdq_fit(sim_two$trials, start = fit_two$regions, weights = sim_two$weights, sandwich = "file", dir = d)
  expect_identical(seen, "held")
  expect_identical(held_by_other(), "free")
  expect_true(all(is.finite(unlist(fit$se))))
})

test_that("a second process in the directory gets an error naming it; one process nests freely", {
  d <- local_dir()
  unlock <- tdqS4:::lock_dir(d)
  withr::defer(unlock())
  # The same process: a selection holds the lock while its chosen fit takes it again.
  tdq_residuals_accumulate(matrix(1, 3, 2), dir = d)
  expect_identical(dim(tdq_residuals_read(3, d)), c(3L, 3L))
  child <- run_child_r(c(
    "d <- commandArgs(TRUE)[1]",
    "for (f in list(function() tdqS4::tdq_residuals_new(3, d),",
    "               function() tdqS4::tdq_residuals_read(3, d),",
    "               function() tdqS4::tdq_meat_file(matrix(1, 3, 6), 1, d)))",
    "  tryCatch(f(), tdq_error = function(e) cat(conditionMessage(e), '\\n'))"), d)
  msgs <- strsplit(child$output, "\n")[[1]]
  expect_length(grep(sprintf("directory '%s' is in use: another R process", normalizePath(d)), msgs, fixed = TRUE), 3L)
  # Released, the directory is free for the other process.
  unlock()
  child <- run_child_r(c("d <- commandArgs(TRUE)[1]", "tdqS4::tdq_residuals_new(3, d)", "cat('written\\n')"), d)
  expect_match(child$output, "written")
})

test_that("a deleted working directory neither fails the call nor leaves the session in dir", {
  d <- local_dir()
  old <- getwd()
  withr::defer(setwd(old))
  gone <- tempfile("tdqS4-gone-")
  dir.create(gone)
  setwd(gone)
  unlink(gone, recursive = TRUE)
  expect_warning(path <- tdq_residuals_new(3, d), "the working directory .* no longer exists; the session is now in",
                 class = "tdq_warning")
  expect_identical(file.size(path), 72)
  expect_false(identical(normalizePath(getwd()), normalizePath(d)))
  expect_true(dir.exists(getwd()))
})

test_that("values beyond double range in the files are errors, never an Inf middle term", {
  d <- local_dir()
  G <- matrix(1, 2, 6)
  for (v in list(c(Inf, 0, 0, 0), c(0, -Inf, 0, 0), c(NaN, 0, 0, 0), rep(1e308, 4))) {
    writeBin(v, file.path(d, "trialresiduals.tdq"))
    expect_error(tdq_meat_file(G, 1, d), "middle term from residual file .* contains NaN or Inf", class = "tdq_error")
  }
  # Scales whose square leaves double range are refused before a file is
  # touched.
  tdq_residuals_new(2, d)
  for (s in c(1e-200, 1e200))
    expect_error(tdq_residuals_add(1:2, scale = s, dir = d), "`scale` must be a number whose square", class = "tdq_error")
  expect_error(tdq_residuals_add(c(1e160, 1), dir = d),
               "`resid` and `scale` give cross-products beyond double range: the largest \\|resid\\| is 1e\\+160",
               class = "tdq_error")
  expect_error(tdq_residuals_accumulate(matrix(1, 2, 2), scale = c(1, 1e-170), dir = d), "`scale` .*; got 1(\\.0+)?e-170",
               class = "tdq_error")
})

test_that("a file-backed fit checks the disk before its search", {
  d <- local_dir()
  sim <- tdq_synthetic(12, 10, regions = data.frame(x0 = 6, y0 = 5, sx = 2, sy = 2, rho = 0, amp = 100),
                       trials = 3, seed = 2)
  local_stub("disk_free", function(dir) 1000)
  local_stub("tdq_start", function(...) stop("the search began"))
  expect_error(tdq_fit(sim$trials, k = 1, sandwich = "file", dir = d),
               "a file-backed fit of 120 points needs 230400 bytes .* has only 1000 bytes", class = "tdq_error")
})
