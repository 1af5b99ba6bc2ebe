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
# and walltime and memory given, as every job of a real cluster needs.
# The jobs' registry (.future/) goes under the working directory, which
# the caller makes a directory of the test's own.
local_slurm_plan <- function(workers, env = parent.frame()) {
  # batchtools finds the user's jobs with squeue --user=$USER, which a
  # shell without a login (CI's) may not have set.
  if (!nzchar(Sys.getenv("USER")))
    withr::local_envvar(USER = Sys.info()[["effective_user"]], .local_envir = env)
  old <- future::plan(future.batchtools::batchtools_slurm, workers = workers,
                      template = system.file("templates", "slurm.tmpl", package = "tdqS4"),
                      resources = list(walltime = "00:10:00", memory = "1G"))
  withr::defer(future::plan(old), envir = env)
}

slurm_region <- data.frame(x0 = 6.5, y0 = 5.5, sx = 1.6, sy = 2, rho = 0.2, amp = 40)
slurm_trials <- function(i)
  tdq_synthetic(12, 12, slurm_region, trials = 5, sd = 0.5, corr = 1, seed = 120 + i)$trials

test_that("the README's template is the one the package ships", {
  readme <- file.path(testthat::test_path(), "..", "..", "README.md")
  skip_if_not(file.exists(readme), "the README is not beside the tests")
  lines <- readLines(readme)
  from <- grep("^```sh$", lines)
  from <- from[grepl("^#!/bin/bash", lines[from + 1L]) & grepl("SBATCH", lines[from + 2L])][1L]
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
