# A study that resumes from its checkpoint.

cp_region <- data.frame(x0 = 6.5, y0 = 5.5, sx = 1.6, sy = 2, rho = 0.2, amp = 40)

# A reader that kills its own R process (as a scheduler's SIGTERM would)
# on the file named by TDQ_KILL_AT; its text is the same in the child that
# is killed and in the session that resumes, as the checkpoint's key needs.
cp_reader <- function(path) {
  at <- Sys.getenv("TDQ_KILL_AT")
  if (nzchar(at) && basename(path) == at) tools::pskill(Sys.getpid(), tools::SIGTERM)
  readRDS(path)
}

test_that("a study killed part-way resumes from its checkpoint and gives the uninterrupted table", {
  where <- local_dir()
  cp <- local_dir()
  files <- vapply(1:4, function(i) {
    path <- file.path(where, sprintf("s%d.rds", i))
    saveRDS(tdq_synthetic(12, 12, cp_region, trials = 5, sd = 0.5, corr = 1, seed = 80 + i)$trials, path)
    path
  }, character(1))
  names(files) <- sprintf("s%d", 1:4)
  whole <- tdq_fit_many(files, k = 1, reader = cp_reader)
  code <- c("suppressPackageStartupMessages(library(tdqS4))",
            sprintf("cp_reader <- %s", paste(deparse(cp_reader), collapse = "\n")),
            sprintf("files <- %s", paste(deparse(files), collapse = "")),
            sprintf("tdq_fit_many(files, k = 1, reader = cp_reader, checkpoint = \"%s\")", cp),
            "cat('not killed\\n')")
  child <- run_child_r(code, env = "TDQ_KILL_AT=s3.rds")
  expect_false(grepl("not killed", child$output))
  expect_false(identical(child$status, 0L))
  # The fits that were finished, each whole, and nothing else.
  expect_setequal(setdiff(list.files(cp), "tdqS4-study.lock"), c("s1.rds", "s2.rds"))
  old <- future::plan(future::multisession, workers = 2)
  withr::defer(future::plan(old))
  resumed <- tdq_fit_many(files, k = 1, reader = cp_reader, checkpoint = cp)
  expect_identical(resumed$table, whole$table)
  expect_identical(resumed$status$resumed, c(TRUE, TRUE, FALSE, FALSE))
  expect_identical(resumed$fits$s1$call, whole$fits$s1$call)
  expect_identical(residuals(resumed$fits$s1), residuals(whole$fits$s1))
  future::plan(future::sequential)
  again <- tdq_fit_many(files, k = 1, reader = cp_reader, checkpoint = cp)
  expect_identical(again$status$resumed, rep(TRUE, 4))
  expect_identical(again$table, whole$table)
  # Anything in the key changed is fitted again: an argument, a file's
  # contents, the reader; and refit = TRUE fits them all.
  expect_identical(tdq_fit_many(files, k = 1, reader = cp_reader, checkpoint = cp,
                                control = list(iter.max = 100))$status$resumed, rep(FALSE, 4))
  saveRDS(readRDS(files[["s4"]])[, , 1:4], files[["s4"]])
  expect_identical(tdq_fit_many(files, k = 1, reader = cp_reader, checkpoint = cp,
                                control = list(iter.max = 100))$status$resumed, c(TRUE, TRUE, TRUE, FALSE))
  expect_identical(tdq_fit_many(files, k = 1, reader = readRDS, checkpoint = cp,
                                control = list(iter.max = 100))$status$resumed, rep(FALSE, 4))
  expect_identical(tdq_fit_many(files, k = 1, reader = readRDS, checkpoint = cp, refit = TRUE,
                                control = list(iter.max = 100))$status$resumed, rep(FALSE, 4))
})

test_that("datasets in memory resume by their contents; a checkpoint file broken or unwritable costs only itself", {
  data <- lapply(1:4, function(i)
    tdq_synthetic(12, 12, cp_region, trials = 5, sd = 0.5, corr = 1, seed = 90 + i)$trials)
  names(data) <- c("a", "b", "c", "d")
  cp <- local_dir()
  first <- tdq_fit_many(data, k = 1, checkpoint = cp)
  expect_identical(first$status$resumed, rep(FALSE, 4))
  unlink(file.path(cp, "a.rds"))
  dir.create(file.path(cp, "a.rds", "in the way"), recursive = TRUE)
  data$c[1, 1, 1] <- data$c[1, 1, 1] + 1
  writeLines("not a fit", file.path(cp, "d.rds"))
  second <- tdq_fit_many(data, k = 1, checkpoint = cp)
  expect_identical(second$status$resumed, c(FALSE, TRUE, FALSE, FALSE))
  expect_identical(second$status$failed, rep(FALSE, 4))
  expect_match(second$status$warnings[[1]], "could not write the checkpoint file '.*a.rds'")
  expect_identical(second$status$warnings[-1], rep(list(character()), 3))
  expect_identical(second$table[second$table$dataset != "c", ], first$table[first$table$dataset != "c", ])
  expect_false(identical(second$table[second$table$dataset == "c", ], first$table[first$table$dataset == "c", ]))
  expect_error(tdq_fit_many(data, k = 1, checkpoint = file.path(cp, "none")), "`checkpoint` must be",
               class = "tdq_error")
  expect_error(tdq_fit_many(data, k = 1, checkpoint = cp, refit = NA), "`refit` must be TRUE or FALSE",
               class = "tdq_error")
})

test_that("a checkpoint directory in use by another study is refused, naming its lock", {
  cp <- local_dir()
  ready <- tempfile()
  holder <- tempfile(fileext = ".R")
  writeLines(c(sprintf("lk <- filelock::lock('%s')", file.path(cp, "tdqS4-study.lock")),
               sprintf("writeLines(as.character(Sys.getpid()), '%s')", ready), "Sys.sleep(30)"), holder)
  system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", holder), wait = FALSE,
          env = paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep)))
  for (i in 1:100) if (!file.exists(ready) || !length(readLines(ready))) Sys.sleep(0.1)
  withr::defer(tools::pskill(as.integer(readLines(ready)), tools::SIGKILL))
  data <- list(a = tdq_synthetic(12, 12, cp_region, trials = 5, seed = 1)$trials)
  expect_error(tdq_fit_many(data, k = 1, checkpoint = cp), "checkpoint directory .* is in use: another study .*tdqS4-study.lock",
               class = "tdq_error")
})
