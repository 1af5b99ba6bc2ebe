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
  expect_setequal(setdiff(list.files(cp), "tdqS4-study.lock"),
                  c("s1.tdqS4-checkpoint.rds", "s2.tdqS4-checkpoint.rds"))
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
  # Anything in the key changed is fitted again: an argument, the trials
  # read; another reader that reads the same trials is no change.  And
  # refit = TRUE fits them all.
  expect_identical(tdq_fit_many(files, k = 1, reader = cp_reader, checkpoint = cp,
                                control = list(iter.max = 100))$status$resumed, rep(FALSE, 4))
  saveRDS(readRDS(files[["s4"]])[, , 1:4], files[["s4"]])
  expect_identical(tdq_fit_many(files, k = 1, reader = cp_reader, checkpoint = cp,
                                control = list(iter.max = 100))$status$resumed, c(TRUE, TRUE, TRUE, FALSE))
  expect_identical(tdq_fit_many(files, k = 1, reader = readRDS, checkpoint = cp,
                                control = list(iter.max = 100))$status$resumed, rep(TRUE, 4))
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
  unlink(file.path(cp, "a.tdqS4-checkpoint.rds"))
  dir.create(file.path(cp, "a.tdqS4-checkpoint.rds", "in the way"), recursive = TRUE)
  data$c[1, 1, 1] <- data$c[1, 1, 1] + 1
  # Not a checkpoint: fitted again, and the file left as it is.
  writeLines("not a fit", file.path(cp, "d.tdqS4-checkpoint.rds"))
  second <- tdq_fit_many(data, k = 1, checkpoint = cp)
  expect_identical(second$status$resumed, c(FALSE, TRUE, FALSE, FALSE))
  expect_identical(second$status$failed, rep(FALSE, 4))
  expect_match(second$status$warnings[[1]], "a.tdqS4-checkpoint.rds' is not a checkpoint .* left as it is")
  expect_identical(second$status$warnings[2:3], rep(list(character()), 2))
  expect_match(second$status$warnings[[4]], "d.tdqS4-checkpoint.rds' is not a checkpoint .* left as it is")
  expect_identical(readLines(file.path(cp, "d.tdqS4-checkpoint.rds")), "not a fit")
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

cp_trials <- function(seed, trials = 5)
  tdq_synthetic(12, 12, cp_region, trials = trials, sd = 0.5, corr = 1, seed = seed)$trials

test_that("a checkpoint never replaces the study's inputs or a user's file; one of an earlier version resumes", {
  where <- local_dir()
  files <- c(s01 = file.path(where, "s01.rds"), s02 = file.path(where, "s02.rds"))
  for (i in 1:2) saveRDS(cp_trials(100 + i), files[[i]])
  saveRDS(list(gain = 2), file.path(where, "calib.rds"))
  kept <- lapply(c(files, file.path(where, "calib.rds")), file_raw)
  # The data's own directory as the checkpoint, and a dataset in memory
  # named as the user's calib.rds.
  data <- c(as.list(files), list(calib = cp_trials(103)))
  first <- tdq_fit_many(data, k = 1, checkpoint = where)
  expect_false(any(first$status$failed))
  expect_identical(lapply(c(files, file.path(where, "calib.rds")), file_raw), kept)
  again <- tdq_fit_many(data, k = 1, checkpoint = where)
  expect_identical(again$status$resumed, rep(TRUE, 3))
  expect_identical(again$table, first$table)
  # A checkpoint of an earlier version, <name>.rds holding list(key, fit,
  # warnings), resumes a dataset in memory (its key is unchanged).
  old <- local_dir()
  mem <- list(a = cp_trials(104))
  tdq_fit_many(mem, k = 1, checkpoint = old)
  file.rename(file.path(old, "a.tdqS4-checkpoint.rds"), file.path(old, "a.rds"))
  expect_true(tdq_fit_many(mem, k = 1, checkpoint = old)$status$resumed)
  # Inputs that the study would write, or write inside, are refused.
  saveRDS(cp_trials(105), file.path(old, "b.tdqS4-checkpoint.rds"))
  expect_error(tdq_fit_many(c(b = file.path(old, "b.tdqS4-checkpoint.rds")), k = 1, checkpoint = old),
               "dataset \"b\" of `data` is the file .*b.tdqS4-checkpoint.rds', which the study would write",
               class = "tdq_error")
  dir.create(file.path(where, "images"))
  expect_error(tdq_fit_many(c(d = file.path(where, "images")), k = 1, reader = function(p) NULL,
                            checkpoint = file.path(where, "images")),
               "would write in '.*images', inside dataset directory", class = "tdq_error")
})

test_that("a resume refits where the trials read changed: the reader's environment, a session variable, a directory", {
  where <- local_dir()
  cp <- local_dir()
  saveRDS(cp_trials(110), file.path(where, "s1.rds"))
  dir.create(file.path(where, "d2"))
  trials2 <- cp_trials(111)
  for (t in 1:5) saveRDS(trials2[, , t], file.path(where, "d2", sprintf("t%d.rds", t)))
  paths <- c(s1 = file.path(where, "s1.rds"), d2 = file.path(where, "d2"))
  gain <- 1
  make_reader <- function(shift) local({
    by <- shift
    function(p) {
      x <- if (dir.exists(p)) lapply(sort(list.files(p, full.names = TRUE)), readRDS) else readRDS(p) * gain
      if (is.list(x)) lapply(x, `+`, by) else x + by
    }
  })
  fresh <- function(reader) tdq_fit_many(paths, k = 1, reader = reader)$table
  study <- function(reader) tdq_fit_many(paths, k = 1, reader = reader, checkpoint = cp)
  expect_identical(study(make_reader(0))$status$resumed, c(FALSE, FALSE))
  expect_identical(study(make_reader(0))$status$resumed, c(TRUE, TRUE))
  # A value inside the reader's local() environment.
  moved <- study(make_reader(0.5))
  expect_identical(moved$status$resumed, c(FALSE, FALSE))
  expect_identical(moved$table, fresh(make_reader(0.5)))
  # A session variable that the reader reads: only the file it scales.
  gain <- 1.5
  scaled <- study(make_reader(0.5))
  expect_identical(scaled$status$resumed, c(FALSE, TRUE))
  expect_identical(scaled$table, fresh(make_reader(0.5)))
  # The images of a dataset given as a directory.
  saveRDS(trials2[, , 1] + 3, file.path(where, "d2", "t1.rds"))
  changed <- study(make_reader(0.5))
  expect_identical(changed$status$resumed, c(TRUE, FALSE))
  expect_identical(changed$table, fresh(make_reader(0.5)))
})

test_that("a worker that dies costs only its datasets, and the study returns once every future has resolved", {
  where <- local_dir()
  cp <- local_dir()
  paths <- vapply(1:3, function(i) {
    path <- file.path(where, sprintf("s%d.rds", i))
    saveRDS(cp_trials(120 + i), path)
    path
  }, character(1))
  names(paths) <- sprintf("s%d", 1:3)
  flag <- file.path(where, "kill")
  file.create(flag)
  # s1 is read slowly on one worker while s2 kills the other: the first
  # chunk is one dataset, the second s2 and s3.
  reader <- local({
    flag <- flag
    function(p) {
      if (file.exists(flag) && basename(p) == "s2.rds") tools::pskill(Sys.getpid(), tools::SIGKILL)
      if (basename(p) == "s1.rds") Sys.sleep(1)
      readRDS(p)
    }
  })
  old <- future::plan(future::multisession, workers = 2)
  withr::defer(future::plan(old))
  res <- tdq_fit_many(paths, k = 1, reader = reader, checkpoint = cp)
  expect_identical(res$status$failed, c(FALSE, TRUE, TRUE))
  expect_match(res$status$message[2:3], "the worker fitting it stopped before it returned .*; its fit was lost")
  expect_true(all(is.na(res$table$estimate[res$table$dataset != "s1"])))
  # The surviving worker had saved its fit before the study returned.
  expect_identical(list.files(cp, pattern = "checkpoint"), "s1.tdqS4-checkpoint.rds")
  unlink(flag)
  future::plan(future::sequential)
  resumed <- tdq_fit_many(paths, k = 1, reader = reader, checkpoint = cp)
  expect_identical(resumed$status$resumed, c(TRUE, FALSE, FALSE))
  expect_identical(resumed$table, tdq_fit_many(paths, k = 1)$table)
})

test_that("temporary checkpoint files of killed writes are removed, those of running processes kept", {
  cp <- local_dir()
  host <- Sys.info()[["nodename"]]
  tmp <- function(name) file.path(cp, name)
  # A process number above any that Linux gives out, and this session's.
  dead <- sprintf("a.tdqS4-checkpoint.rds.tmp-%s-%d", host, 4194305L)
  alive <- sprintf("b.tdqS4-checkpoint.rds.tmp-%s-%d", host, Sys.getpid())
  other_old <- "a.tdqS4-checkpoint.rds.tmp-elsewhere-12"
  other_new <- "a.tdqS4-checkpoint.rds.tmp-elsewhere-13"
  legacy <- "a.rds.tmp-77"
  users <- "notes.rds.tmp-78"
  for (f in c(dead, alive, other_old, other_new, legacy, users)) writeLines("part", tmp(f))
  hour_ago <- Sys.time() - 3600
  for (f in c(other_old, legacy, users)) Sys.setFileTime(tmp(f), hour_ago)
  Sys.setFileTime(tmp(other_new), Sys.time() + 3600)
  tdq_fit_many(list(a = cp_trials(130)), k = 1, checkpoint = cp)
  expect_setequal(setdiff(list.files(cp), c("tdqS4-study.lock", "a.tdqS4-checkpoint.rds")),
                  c(alive, other_new, users))
})

test_that("hashes are the MD5 of the bytes serialize() writes to a file, as earlier versions hashed them", {
  through_file <- function(x) {
    path <- tempfile()
    on.exit(unlink(path))
    con <- file(path, "wb")
    serialize(x, con, xdr = TRUE, version = 2L)
    close(con)
    unname(tools::md5sum(path))
  }
  values <- list(cp_trials(1), matrix(c(NaN, -0, Inf, 1), 2), "\u00e9t\u00e9",
                 list(data = "9e1f", args = list(k = 1L, start = NULL), reader = NULL, version = "0.1.0"))
  for (v in values) expect_identical(value_hash(v), through_file(v))
})

test_that("a session whose temporary directory was removed still fits through files and runs its study", {
  cp <- local_dir()
  child <- run_child_r(c(
    "suppressPackageStartupMessages(library(tdqS4))",
    "sim <- tdq_synthetic(12, 12, data.frame(x0 = 6.5, y0 = 5.5, sx = 1.6, sy = 2, rho = 0.2, amp = 40), trials = 5, seed = 2)",
    "unlink(tempdir(), recursive = TRUE)",
    "fit <- tdq_fit(sim$trials, k = 1, sandwich = 'file')",
    sprintf("res <- tdq_fit_many(list(a = sim$trials), k = 1, sandwich = 'file', checkpoint = '%s')", cp),
    "cat('fitted', all(is.finite(fit$se$amp)), res$status$failed, '\\n')"))
  expect_match(child$output, "fitted TRUE FALSE")
})
