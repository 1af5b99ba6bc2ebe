# Second round of faults found by using the exported functions as a careful
# user would: each test failed before its fix.

test_that("summary() shows every fixed parameter as fixed, with empty interval cells", {
  cases <- list(one_field = c(rho = 0), three = c(sx.1 = 2, rho.2 = 0, amp.2 = 90),
                whole_region = c(x0.1 = 8, y0.1 = 7, sx.1 = 2, sy.1 = 1.5, rho.1 = 0.3, amp.1 = 60))
  for (nm in names(cases)) {
    f <- suppressWarnings(tdq_fit(sim_two$trials, k = 2, weights = sim_two$weights, fixed = cases[[nm]]))
    out <- capture.output(print(summary(f)))
    rows <- lapply(names(coef(f)), function(p) {
      line <- grep(sprintf("^%s ", gsub(".", "\\.", p, fixed = TRUE)), out, value = TRUE)
      expect_length(line, 1L)
      strsplit(trimws(line), " +")[[1L]]
    })
    for (i in seq_along(rows)) {
      cells <- rows[[i]]
      if (f$fixed[[i]]) {
        expect_identical(cells[-2L], c(names(coef(f))[i], "fixed"), info = nm)
      } else {
        expect_length(cells, 5L)
        expect_false(anyNA(suppressWarnings(as.numeric(cells[-1L]))), info = paste(nm, cells[1L]))
      }
    }
  }
})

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
    "writeLines(as.character(Sys.getpid()), file.path(sync, 'pid'))",
    "suspendInterrupts(while (!file.exists(file.path(sync, 'stop'))) {",
    "  res <- tryCatch(allowInterrupts({ tdq_residuals_accumulate(r, dir = d); tdq_meat_file(g, 1, d); 'done' }),",
    "                  interrupt = function(e) 'interrupt', error = function(e) conditionMessage(e))",
    "  if (identical(res, 'interrupt')) interrupts <- interrupts + 1L",
    "  if (!identical(getwd(), home)) { moved <- moved + 1L; setwd(home) }",
    "})",
    "writeLines(sprintf('%d %d', interrupts, moved), file.path(sync, 'result'))"),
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
