# A study on a real Slurm cluster: one node on this machine, which
# `make test` starts for the R suite (tools/slurm-cluster.sh run) and stops
# after it.  The jobs are made from the package's own template, as the
# README tells users to, with the resources given in the plan.

# Skips where no cluster was asked for (the suite run on its own, without
# `make slurm-up` and `. build/slurm/env`), and where one was asked for but
# could not start; under CI a cluster that cannot start is a failure, with
# the reason that tools/slurm-cluster.sh gave.
skip_without_slurm <- function() {
  why <- Sys.getenv("TDQ_SLURM_UNAVAILABLE")
  if (nzchar(why)) {
    if (identical(Sys.getenv("CI"), "true")) stop("the Slurm cluster did not start:\n", why)
    skip(paste("the Slurm cluster did not start:", why))
  }
  if (!nzchar(Sys.getenv("SLURM_CONF")))
    skip("no Slurm cluster: make test starts one (or make slurm-up, then . build/slurm/env)")
  skip_if_not_installed("future.batchtools", "0.9")
}

# The plan that the README shows, on the test's cluster: its template,
# and walltime, memory and the partition given, as a real cluster's jobs
# need.
# The jobs' registry (.future/) goes under the working directory, which
# the caller makes a directory of the test's own.
local_slurm_plan <- function(workers, env = parent.frame()) {
  # batchtools finds the user's jobs with squeue --user=$USER, which a
  # shell without a login (CI's) may not have set.
  if (!nzchar(Sys.getenv("USER")))
    withr::local_envvar(USER = Sys.info()[["effective_user"]], .local_envir = env)
  old <- future::plan(future.batchtools::batchtools_slurm, workers = workers,
                      template = system.file("templates", "slurm.tmpl", package = "tdqS4"),
                      resources = list(walltime = "00:10:00", memory = "1G", partition = "tdqs4"))
  withr::defer(future::plan(old), envir = env)
}

slurm_region <- data.frame(x0 = 6.5, y0 = 5.5, sx = 1.6, sy = 2, rho = 0.2, amp = 40)
slurm_trials <- function(i)
  tdq_synthetic(12, 12, slurm_region, trials = 5, sd = 0.5, corr = 1, seed = 120 + i)$trials

test_that("the README's template is the one the package ships", {
  readme <- file.path(testthat::test_path(), "..", "..", "README.md")
  skip_if_not(file.exists(readme), "the README is not beside the tests")
  # The block as it stands in the README's list, indented under its item.
  lines <- sub("^   ", "", readLines(readme))
  from <- grep("^```sh$", lines)
  from <- from[lines[from + 1L] == "#!/bin/bash" & grepl("tdqS4 study on Slurm", lines[from + 2L])][1L]
  expect_false(is.na(from))
  to <- from + which(lines[-seq_len(from)] == "```")[1L]
  expect_identical(lines[(from + 1L):(to - 1L)],
                   readLines(system.file("templates", "slurm.tmpl", package = "tdqS4")))
})

test_that("a study on Slurm jobs gives the sequential table, for datasets in memory and in files", {
  skip_without_slurm()
  data <- lapply(1:4, slurm_trials)
  names(data) <- sprintf("s%d", 1:4)
  where <- local_dir()
  for (i in c(2, 4)) saveRDS(data[[i]], file.path(where, sprintf("s%d.rds", i)))
  mixed <- list(s1 = data$s1, s2 = file.path(where, "s2.rds"), s3 = data$s3,
                s4 = file.path(where, "s4.rds"))
  old <- future::plan(future::sequential)
  withr::defer(future::plan(old))
  sequential <- tdq_fit_many(data, k = 1)
  filed <- tdq_fit_many(data, k = 1, sandwich = "file")
  withr::local_dir(local_dir())
  local_slurm_plan(workers = 2)
  jobs <- tdq_fit_many(mixed, k = 1)
  expect_false(any(jobs$status$failed))
  expect_identical(jobs$table, sequential$table)
  # Each job ran on the cluster's node, not in this process.
  expect_false(any(grepl(sprintf(":%d$", Sys.getpid()), jobs$status$worker)))
  expect_identical(residuals(jobs$fits$s2), residuals(sequential$fits$s2))
  # The file route's residual files in each job's own directories.
  files <- tdq_fit_many(mixed, k = 1, sandwich = "file", dir = local_dir())
  expect_identical(files$table, filed$table)
})

# A reader that holds one dataset's job in a known state: on the file that
# TDQ_HOLD_AT names, it writes its job's id to the file `held` of the
# directory TDQ_HOLD_DIR and waits there until a file `go` appears.
held_reader <- function(path) {
  hold <- Sys.getenv("TDQ_HOLD_DIR")
  if (basename(path) == Sys.getenv("TDQ_HOLD_AT") && !file.exists(file.path(hold, "go"))) {
    writeLines(Sys.getenv("SLURM_JOB_ID"), file.path(hold, "held.tmp"))
    file.rename(file.path(hold, "held.tmp"), file.path(hold, "held"))
    for (i in 1:1200) {
      if (file.exists(file.path(hold, "go"))) break
      Sys.sleep(0.1)
    }
  }
  readRDS(path)
}

# Every file under `dir` with its size and modification time.
dir_state <- function(dir) {
  files <- sort(list.files(dir, recursive = TRUE, all.files = TRUE))
  info <- file.info(file.path(dir, files))
  data.frame(file = files, size = info$size, mtime = as.numeric(info$mtime))
}

test_that("a job cancelled mid-fit costs only its datasets, writes nothing after the study returns, and a resume refits them", {
  skip_without_slurm()
  where <- local_dir()
  files <- vapply(1:4, function(i) {
    path <- file.path(where, sprintf("s%d.rds", i))
    saveRDS(slurm_trials(i), path)
    path
  }, character(1))
  names(files) <- sprintf("s%d", 1:4)
  old <- future::plan(future::sequential)
  withr::defer(future::plan(old))
  sequential <- tdq_fit_many(files, k = 1, reader = held_reader)
  cp <- local_dir()
  hold <- local_dir()
  withr::local_envvar(TDQ_HOLD_AT = "s3.rds", TDQ_HOLD_DIR = hold)
  withr::local_dir(local_dir())
  # Two jobs, s1 and s2 in one and s3 and s4 in the other; the second is
  # cancelled while its first dataset's reader waits, from outside this
  # process, which is waiting in tdq_fit_many().
  local_slurm_plan(workers = 2)
  held <- file.path(hold, "held")
  watcher <- paste(sprintf("i=0; while [ ! -f %s ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i + 1)); done;",
                           shQuote(held)),
                   sprintf("[ -f %1$s ] && scancel \"$(cat %1$s)\" && echo cancelled >%2$s",
                           shQuote(held), shQuote(file.path(hold, "cancelled"))))
  system2("sh", c("-c", shQuote(watcher)), wait = FALSE)
  cut <- tdq_fit_many(files, k = 1, reader = held_reader, checkpoint = cp)
  after <- dir_state(cp)
  expect_true(file.exists(file.path(hold, "cancelled")))
  expect_identical(cut$status$failed, c(FALSE, FALSE, TRUE, TRUE))
  # The message names the cause: Slurm's own line from the job's log.
  expect_match(cut$status$message[3:4], sprintf("JOB %s ON .* CANCELLED", readLines(held)))
  expect_identical(cut$table[cut$table$dataset %in% c("s1", "s2"), ],
                   sequential$table[sequential$table$dataset %in% c("s1", "s2"), ])
  # The cancelled job's processes ended with it: nothing of theirs comes
  # into the checkpoint once the study has returned.
  Sys.sleep(3)
  expect_identical(dir_state(cp), after)
  writeLines("go", file.path(hold, "go"))
  resumed <- tdq_fit_many(files, k = 1, reader = held_reader, checkpoint = cp)
  expect_identical(resumed$status$resumed, c(TRUE, TRUE, FALSE, FALSE))
  expect_identical(resumed$table, sequential$table)
})
