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
      "for (f in c('mark_unfinished', 'new_one', 'add_one', 'advance')) local({",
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

test_that("a value fixed beyond double range is blamed on `fixed`, not on the start", {
  cases <- list(list(c(sx = 1e-170), "`fixed` must be regions whose spreads.*region 1 has sx = 1e-170"),
                list(c(sy = 1e170), "`fixed` must be regions whose spreads.*sy = 1e\\+170"),
                list(c(amp.2 = 1e308), "`fixed` must be values at which .*amp.2 = 1e\\+308 the sum of squares"))
  for (cs in cases)
    expect_error(tdq_fit(sim_two$trials, k = 2, fixed = cs[[1L]]), cs[[2L]], class = "tdq_error")
  # A start of the user's own beyond range is still the start's fault.
  bad <- fit_two$regions
  bad$amp[2L] <- 1e308
  expect_error(tdq_fit(sim_two$trials, start = bad), "check `start`", class = "tdq_error")
})

test_that("the automatic starts are moved into the user's bounds, in tdq_fit() and tdq_select()", {
  one <- tdq_synthetic(dimx = 30, dimy = 30, regions = data.frame(x0 = 15, y0 = 15, sx = 5, sy = 4, rho = 0, amp = 5000),
                       trials = 4, sd = 1, seed = 1)
  f <- suppressWarnings(tdq_fit(one$trials, k = 1, upper = c(sx = 4.5, sy = 3.5)))
  expect_true(all(f$start$sx <= 4.5 & f$start$sy <= 3.5 & f$regions$sx <= 4.5 & f$regions$sy <= 3.5))
  # A start the user gave outside them is still refused.
  expect_error(tdq_fit(one$trials, start = f$start, upper = c(sx = 4)), "`upper` must be at or above the start",
               class = "tdq_error")
  three <- tdq_synthetic(dimx = 40, dimy = 32, regions = data.frame(
    x0 = c(10, 28, 20), y0 = c(9, 12, 24), sx = c(3, 3.5, 4), sy = c(3.2, 3, 3.6), rho = c(0.1, -0.2, 0),
    amp = c(3000, 4000, 3500)), trials = 6, sd = 1, corr = 1, seed = 3)
  s <- suppressWarnings(tdq_select(three$trials, k = 3:4, lower = c(sx = 2.8)))
  expect_identical(s$table$k[!is.na(s$table$npar)], 3:4)
  expect_true(all(s$fits[["4"]]$start$sx >= 2.8))
})

test_that("tdq_select()'s table says where a k could not be fitted, and why", {
  fit <- tdqS4::tdq_fit
  local_stub("tdq_fit", function(trials, k = NULL, ...) {
    if (identical(k, 2L)) stop("no room for a second region")
    fit(trials, k = k, ...)
  })
  s <- suppressWarnings(tdq_select(sim_two$trials, k = 1:2, weights = sim_two$weights))
  expect_identical(s$table$error, c(NA, "no room for a second region"))
  expect_output(print(s), "k = 2 could not be fitted: no room for a second region", fixed = TRUE)
})

# The fit's regions in the order of their centres, for fits whose start
# finds the same regions in another order.
by_x0 <- function(tab) {
  tab <- tab[order(tab$x0), ]
  rownames(tab) <- NULL
  tab
}

test_that("huge finite weights fit the other pixels as moderate ones do; Inf is refused by name", {
  heavy <- function(w) {
    ww <- sim_two$weights
    ww[c(1, 200, 480)] <- w
    suppressWarnings(tdq_fit(sim_two$trials, k = 2, weights = ww))
  }
  ref <- heavy(1e100)
  for (w in c(1e150, 1e155, 1e200, 1e300, .Machine$double.xmax)) {
    f <- heavy(w)
    # (At the largest weights the start finds the regions in the other
    # order, and the search stops a little elsewhere.)
    expect_equal(by_x0(f$regions), by_x0(ref$regions), tolerance = 1e-6, info = format(w))
    o <- order(f$regions$x0)
    expect_equal(f$se[o, ], ref$se[order(ref$regions$x0), ], tolerance = 1e-5, ignore_attr = TRUE, info = format(w))
    expect_identical(f$rank, ref$rank)
  }
  # Tiny weights everywhere else, and all weights at either end of the range.
  for (w in list(sim_two$weights * 1e-300, sim_two$weights * 1e300, matrix(2^-1070, 24, 20))) {
    f <- tdq_fit(sim_two$trials, k = 2, weights = w)
    expect_equal(f$coefficients, fit_two$coefficients, tolerance = 1e-8)
    expect_equal(f$se, fit_two$se, tolerance = 1e-8)
  }
  ww <- sim_two$weights
  ww[1] <- Inf
  expect_error(tdq_fit(sim_two$trials, k = 2, weights = ww), "`weights` must be .*finite", class = "tdq_error")
})

test_that("every route gives the standard errors at extreme scales of data and weights", {
  ref <- lapply(c(scores = "scores", memory = "memory", file = "file"), function(r)
    tdq_fit(sim_two$trials, k = 2, weights = sim_two$weights, sandwich = r))
  scales <- list(c(data = 1e100, weights = 1e200), c(data = 1e160, weights = 1),
                 c(data = 1e-150, weights = 1e-300), c(data = 1e150, weights = 1e-10))
  amp <- grepl("^amp", names(coef(fit_two)))
  for (route in names(ref)) for (sc in scales) {
    info <- sprintf("%s, data x %g, weights x %g", route, sc[["data"]], sc[["weights"]])
    f <- tdq_fit(sim_two$trials * sc[["data"]], k = 2, weights = sim_two$weights * sc[["weights"]], sandwich = route)
    # (The amplitudes' variances at data x 1e160 leave double range; their
    # standard errors do not.)
    se <- f$se
    expect_true(all(se > 0), info = info)
    se$amp <- se$amp / sc[["data"]]
    expect_equal(se, ref[[route]]$se, tolerance = 1e-12, info = info)
    expect_identical(f$rank, ref[[route]]$rank, info = info)
  }
  # Kept files that cannot be in the data's units say which units they are in.
  d <- local_dir()
  expect_warning(tdq_fit(sim_two$trials * 1e100, k = 2, weights = sim_two$weights * 1e200, sandwich = "file", dir = d),
                 "the files in '.*' are in the fit's scaled units: residuals divided by 2\\^333 and weights by 2\\^662",
                 class = "tdq_warning")
  expect_silent(tdq_fit(sim_two$trials, k = 2, weights = sim_two$weights, sandwich = "file", dir = d))
})

test_that("tdq_meat() and tdq_meat_file() scale where the weights' products leave double range", {
  set.seed(6)
  n <- 30
  g <- matrix(rnorm(3 * n), n, 3)
  r <- matrix(rnorm(4 * n), n, 4)
  K <- tdqS4:::accumulate_memory(r, rep(sqrt(12), 4))
  m1 <- tdq_meat(g, 1, K)
  d <- local_dir()
  file_meat <- function(grad, w) {
    tdq_residuals_accumulate(r, scale = sqrt(12), dir = d)
    tdq_meat_file(grad, w, d)
  }
  # V = K / (w w), times 2^p where p is given, in steps that stay in range.
  scaled_v <- function(K, w, p) if (is.null(p)) K / w / w else K / w * 2^(p %/% 2) / w * 2^(p - p %/% 2)
  # weights, gradient scale, the file's exponent (none: in the caller's units)
  cases <- list(list(1e150, 1, NULL), list(1e160, 1e80, 1060), list(1e-160, 1e-80, -1064),
                list(1e200, 1e50, 1328))
  for (cs in cases) {
    w <- cs[[1L]]
    gs <- cs[[2L]]
    want <- m1 * gs / w * gs / w
    got <- tdq_meat(g * gs, w, K, rescaled = TRUE)
    expect_equal(got$meat, want, tolerance = 1e-14, info = format(w))
    expect_equal(got$rescaled, scaled_v(K, w, attr(got$rescaled, "pow2")), tolerance = 1e-14, ignore_attr = TRUE)
    expect_identical(is.null(attr(got$rescaled, "pow2")), is.null(cs[[3L]]))
    mf <- file_meat(g * gs, w)
    expect_equal(unclass(mf)[1:3, 1:3], want, tolerance = 1e-14, info = format(w))
    expect_identical(attr(mf, "file_pow2"), cs[[3L]])
    # The file holds V = K / (w w), times 2^file_pow2 where that is given.
    expect_equal(tdq_residuals_read(n, d), scaled_v(K, w, cs[[3L]]), tolerance = 1e-14, info = format(w))
  }
  # Where the unscaled values stay in range, the bits are those of the
  # library in the caller's units.
  lib <- tdqS4:::c_inner_sandwich(g, rep(4, n), K, n, 3)
  expect_identical(tdq_meat(g, 4, K, rescaled = TRUE),
                   list(meat = matrix(lib$meat, 3, 3, dimnames = list(NULL, NULL)), rescaled = matrix(lib$rcross, n, n)))
  # A middle term that no double holds is an error, not a 0 or an Inf.
  below <- "the middle term falls below the range of doubles at 9 of 9 elements"
  expect_error(tdq_meat(g, 1e160, K), below, class = "tdq_error")
  expect_error(file_meat(g, 1e160), below, class = "tdq_error")
  expect_error(tdq_meat(g, 1e-160, K), "the middle term is not finite at 9 of 9 elements .*beyond double range",
               class = "tdq_error")
})
