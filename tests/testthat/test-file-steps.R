# The residual-file steps when they are interrupted or killed part-way, when
# a sum is made by hand, and when the disk is nearly full.

test_that("an interrupt at any moment of the file steps leaves the session in its own directory", {
  skip_on_os("windows")
  d <- local_dir()
  sync <- tempfile()
  withr::defer(unlink(sync, recursive = TRUE))
  dir.create(sync)
  # The child runs the file steps over and over and catches each interrupt
  # as a session that goes on would; only the steps themselves can be
  # interrupted, so that every interrupt lands in one of them.
  out <- start_child_r(c(
    "a <- commandArgs(TRUE); d <- a[1]; sync <- a[2]",
    "library(tdqS4); home <- getwd(); set.seed(1)",
    "r <- matrix(rnorm(4 * 40), 4, 40); g <- matrix(rnorm(8), 4, 2)",
    "interrupts <- 0L; moved <- 0L",
    "suspendInterrupts({",
    "  writeLines(as.character(Sys.getpid()), file.path(sync, 'pid'))",
    "  while (!file.exists(file.path(sync, 'stop'))) {",
    "    res <- tryCatch(allowInterrupts({ tdq_residuals_accumulate(r, dir = d); tdq_meat_file(g, 1, d); 'done' }),",
    "                    interrupt = function(e) 'interrupt', error = function(e) conditionMessage(e))",
    "    if (identical(res, 'interrupt')) interrupts <- interrupts + 1L",
    "    if (!identical(getwd(), home)) { moved <- moved + 1L; setwd(home) }",
    "  }",
    "  writeLines(sprintf('%d %d', interrupts, moved), file.path(sync, 'result'))",
    "})"),
    c(d, sync))
  pid <- as.integer(wait_for_line(file.path(sync, "pid")))
  expect_length(pid, 1L)
  t0 <- Sys.time()
  while (as.double(Sys.time() - t0, units = "secs") < 3) {
    Sys.sleep(stats::runif(1, 0.002, 0.02))
    tools::pskill(pid, tools::SIGINT)
  }
  file.create(file.path(sync, "stop"))
  res <- wait_for_line(file.path(sync, "result"))
  if (is.null(res)) tools::pskill(pid, tools::SIGKILL)
  expect_false(is.null(res), info = paste(readLines(out), collapse = "\n"))
  counts <- as.integer(strsplit(res, " ")[[1L]])
  expect_gt(counts[1L], 20L)   # the interrupts did land in the steps
  expect_identical(counts[2L], 0L)
})

test_that("a process killed at any step of an accumulation leaves a directory that is refused", {
  skip_on_os("windows")
  set.seed(4)
  r <- matrix(rnorm(5 * 3), 5, 3)
  g <- matrix(rnorm(10), 5, 2)
  full <- tdq_meat(g, 1, tdqS4:::accumulate_memory(r, rep(1, 3)))
  # Step boundaries: the marker written, the first file, then each trial's
  # file and each step to the next trial; the last is after the call.
  steps <- 8L
  runs <- vector("list", steps)
  for (target in seq_len(steps)) {
    d <- local_dir()
    sync <- local_dir()
    # Files of a complete earlier run, at full size: only the marker tells
    # them from the part-sums.
    tdq_residuals_accumulate(r * 2, dir = d)
    out <- start_child_r(c(
      "a <- commandArgs(TRUE); d <- a[1]; target <- as.integer(a[2]); sync <- a[3]",
      "library(tdqS4); ns <- asNamespace('tdqS4'); step <- 0L",
      "pause <- function() { step <<- step + 1L; if (step == target) {",
      "  writeLines(as.character(Sys.getpid()), file.path(sync, 'paused')); Sys.sleep(60) } }",
      "for (f in c('mark_unfinished', 'new_residual_file', 'add_trial_file', 'trial_file_to_residuals')) local({",
      "  orig <- get(f, ns)",
      "  assignInNamespace(f, function(...) { res <- orig(...); pause(); res }, 'tdqS4')",
      "})",
      "set.seed(4); r <- matrix(rnorm(5 * 3), 5, 3)",
      "tdq_residuals_accumulate(r, dir = d)",
      "pause()"),
      c(d, target, sync))
    runs[[target]] <- list(d = d, sync = sync, out = out)
  }
  for (target in seq_len(steps)) {
    run <- runs[[target]]
    pid <- as.integer(wait_for_line(file.path(run$sync, "paused")))
    expect_length(pid, 1L)
    if (!length(pid)) next
    # What timeout and batch schedulers send, and what no handler sees.
    tools::pskill(pid, if (target %% 2L) tools::SIGTERM else tools::SIGKILL)
    # The lock is released when the process has gone.
    lk <- filelock::lock(file.path(run$d, "tdqS4.lock"), timeout = 10000)
    expect_false(is.null(lk))
    filelock::unlock(lk)
    if (target < steps) {
      expect_error(tdq_meat_file(g, 1, run$d), "holds an unfinished sum \\(marker '.*tdqS4.unfinished': an accumulation of 3 trials",
                   class = "tdq_error", info = sprintf("killed after step %d", target))
    } else {
      expect_identical(tdq_meat_file(g, 1, run$d), full)
    }
  }
})

test_that("a sum made by hand is taken once tdq_residuals_done() says it is complete", {
  d <- local_dir()
  g <- matrix(c(1, 2, 3, 1, 0, 1), 3, 2)
  tdq_residuals_new(3, d)
  tdq_residuals_add(c(1, 2, 3), scale = 2, dir = d)
  expect_error(tdq_meat_file(g, 1, d), "holds an unfinished sum .*tdq_residuals_new\\(\\).*tdq_residuals_done\\(\\)",
               class = "tdq_error")
  expect_identical(tdq_residuals_done(d), file.path(normalizePath(d), "trialresiduals.tdq"))
  expect_false(file.exists(file.path(d, "tdqS4.unfinished")))
  expect_identical(tdq_meat_file(g, 1, d), tdq_meat(g, 1, outer(1:3, 1:3) / 4))
  empty <- local_dir()
  expect_error(tdq_residuals_done(empty), "'.*trialresiduals.tdq' does not exist: there is no sum", class = "tdq_error")
  # An accumulation and the file route of the fit leave no marker.
  f <- tdq_fit(sim_two$trials, k = 2, weights = sim_two$weights, sandwich = "file", dir = d)
  expect_false(file.exists(file.path(d, "tdqS4.unfinished")))
  expect_equal(f$se, fit_two$se, tolerance = 1e-12)
})

test_that("a refit into a kept dir on a nearly full disk counts the files it replaces", {
  skip_on_os(c("windows", "mac"))
  skip_if_not(Sys.info()[["effective_user"]] == "root", "mounting a small file system needs root")
  mnt <- local_dir()
  skip_if(system2("mount", c("-t", "tmpfs", "-o", "size=2m", "tmpfs", mnt), stdout = FALSE, stderr = FALSE) != 0L,
          "cannot mount a tmpfs here")
  withr::defer(system2("umount", mnt))
  # 300 points: two files of 720 kB each, 1.44 MB of the 2 MiB.
  sim <- tdq_synthetic(dimx = 20, dimy = 15, regions = data.frame(x0 = 10, y0 = 8, sx = 2, sy = 2, rho = 0, amp = 50),
                       trials = 3, sd = 1, seed = 2)
  refit <- function() tdq_fit(sim$trials, k = 1, sandwich = "file", dir = mnt)
  first <- refit()
  expect_lt(tdqS4:::disk_free(mnt), 2 * 8 * 300^2)
  expect_identical(refit()$se, first$se)
  r <- matrix(sim$trials, 300) - as.vector(first$fitted)
  expect_silent(tdq_residuals_accumulate(r, dir = mnt))
  # What does not fit even so is still refused before anything is written.
  big <- tdq_synthetic(dimx = 20, dimy = 20, regions = first$regions[, 1:6], trials = 3, sd = 1, seed = 2)
  expect_error(tdq_fit(big$trials, k = 1, sandwich = "file", dir = mnt),
               "needs 2560000 bytes .* free \\(plus 1440000 bytes \\(1.44 MB\\) of the files it replaces\\)",
               class = "tdq_error")
})

test_that("a sum begun anew takes no trial file of the earlier sum", {
  d <- local_dir()
  g <- matrix(c(1, 2, 3, 1, 0, 1), 3, 2)
  tdq_residuals_accumulate(matrix(c(1, 2, 3, 4, 5, 6), 3), dir = d)
  tdq_residuals_new(3, d)
  expect_error(tdq_residuals_done(d), "no trial has been added since tdq_residuals_new\\(\\) .*is an earlier sum's",
               class = "tdq_error")
  expect_error(tdq_meat_file(g, 1, d), "holds an unfinished sum", class = "tdq_error")
  tdq_residuals_add(c(1, 0, 2), dir = d)
  tdq_residuals_done(d)
  expect_identical(tdq_meat_file(g, 1, d), tdq_meat(g, 1, outer(c(1, 0, 2), c(1, 0, 2))))
})

test_that("the middle term of a rescaled trial file: again with its weights, refused with others", {
  set.seed(7)
  r <- matrix(rnorm(6 * 4), 6, 4)
  g <- matrix(rnorm(12), 6, 2)
  w <- c(0.5, 2, 1, 4, 0.25, 3)
  K <- accumulate_memory(r, rep(1, 4))
  d <- local_dir()
  tdq_residuals_accumulate(r, dir = d)
  first <- tdq_meat_file(g, w, d)
  expect_identical(first, tdq_meat(g, w, K))
  expect_identical(tdq_meat_file(g, w, d), first)
  # Another gradient with the same weights: the middle term of the file's V.
  g2 <- g[, 2:1] * 3
  expect_identical(tdq_meat_file(g2, w, d), tdq_meat(g2, w, K))
  expect_error(tdq_meat_file(g, rev(w), d), "rescaled in place already, by tdq_meat_file\\(\\) with other weights .*tdqS4.rescaled",
               class = "tdq_error")
  # Weights whose products leave double range: the file in scaled units,
  # the same middle term and exponent again.
  huge <- w * 1e160
  tdq_residuals_accumulate(r, dir = d)
  big <- tdq_meat_file(g * 1e160, huge, d)
  expect_false(is.null(attr(big, "file_pow2")))
  expect_identical(tdq_meat_file(g * 1e160, huge, d), big)
  expect_equal(big, tdq_meat(g, w, K), tolerance = 1e-12, ignore_attr = "file_pow2")
  # A file-backed fit's kept directory gives the fit's middle term.
  fd <- local_dir()
  f <- tdq_fit(sim_two$trials, k = 2, weights = sim_two$weights, sandwich = "file", dir = fd)
  G <- tdq_gradient(coef(f), f$dimx, f$dimy)
  colnames(G) <- names(coef(f))
  expect_identical(tdq_meat_file(G, sim_two$weights, fd), tdq_meat_matrix(f))
})

test_that("reading a sum that is marked unfinished warns with a class of its own", {
  d <- local_dir()
  tdq_residuals_new(3, d)
  tdq_residuals_add(c(1, 2, 3), dir = d)
  expect_warning(m <- tdq_residuals_read(3, d), "holds an unfinished sum", class = "tdq_unfinished")
  expect_identical(m, outer(1:3, 1:3) + 0)
  tdq_residuals_done(d)
  expect_no_warning(tdq_residuals_read(3, d))
})
