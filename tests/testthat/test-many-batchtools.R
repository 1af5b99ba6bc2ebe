# A study on a cluster's back ends: a scheduler's, where every chunk of
# datasets is a batch job that goes through the file system, as on Slurm
# or SGE, and machines named one by one (plan(cluster), over ssh).

test_that("a study on batchtools jobs gives the sequential table, for datasets in memory and in files", {
  skip_if_not_installed("future.batchtools", "0.9")
  region <- data.frame(x0 = 6.5, y0 = 5.5, sx = 1.6, sy = 2, rho = 0.2, amp = 40)
  data <- lapply(1:3, function(i)
    tdq_synthetic(12, 12, region, trials = 5, sd = 0.5, corr = 1, seed = 20 + i)$trials)
  names(data) <- c("a", "b", "c")
  where <- local_dir()
  saveRDS(data$b, file.path(where, "b.rds"))
  mixed <- list(a = data$a, b = file.path(where, "b.rds"), c = data$c)
  old <- future::plan(future::sequential)
  withr::defer(future::plan(old))
  sequential <- tdq_fit_many(data, k = 1)
  # The jobs' registry (.future/) under a directory of the test's own.
  withr::local_dir(local_dir())
  future::plan(future.batchtools::batchtools_local)
  jobs <- tdq_fit_many(mixed, k = 1)
  expect_identical(jobs$table, sequential$table)
  expect_false(any(jobs$status$failed))
  expect_identical(residuals(jobs$fits$b), residuals(sequential$fits$b))
})

test_that("a study over plan(cluster) on named machines gives the sequential table, its workers writing the checkpoint", {
  region <- data.frame(x0 = 6.5, y0 = 5.5, sx = 1.6, sy = 2, rho = 0.2, amp = 40)
  where <- local_dir()
  paths <- vapply(c("a", "b", "c"), function(nm) {
    path <- file.path(where, paste0(nm, ".rds"))
    saveRDS(tdq_synthetic(12, 12, region, trials = 5, sd = 0.5, corr = 1, seed = utf8ToInt(nm))$trials, path)
    path
  }, character(1))
  old <- future::plan(future::sequential)
  withr::defer(future::plan(old))
  sequential <- tdq_fit_many(paths, k = 1)
  # The machines by name, as over ssh; localhost is started without ssh.
  future::plan(future::cluster, workers = c("localhost", "localhost"))
  cp <- local_dir()
  machines <- tdq_fit_many(paths, k = 1, checkpoint = cp)
  expect_identical(machines$table, sequential$table)
  expect_false(any(grepl(sprintf(":%d$", Sys.getpid()), machines$status$worker)))
  expect_identical(tdq_fit_many(paths, k = 1, checkpoint = cp)$status$resumed, rep(TRUE, 3))
})
