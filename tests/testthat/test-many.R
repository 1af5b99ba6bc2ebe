# A study: tdq_fit() over many datasets on a future back end.

one_region <- data.frame(x0 = 6.5, y0 = 5.5, sx = 1.6, sy = 2, rho = 0.2, amp = 40)
two_regions <- data.frame(x0 = c(4, 10), y0 = c(4, 9), sx = c(1.5, 1.8), sy = c(1.6, 1.4),
                          rho = c(0, 0.3), amp = c(30, 35))
study <- function(n, regions = one_region) {
  stats::setNames(lapply(seq_len(n), function(i)
    tdq_synthetic(12, 12, regions, trials = 5, sd = 0.5, corr = 1, seed = 40 + i)$trials),
    sprintf("subject %d", seq_len(n)))
}

test_that("sequential and two multisession workers give identical results, file sandwiches apart", {
  data <- study(4)
  seq_dir <- local_dir()
  par_dir <- local_dir()
  old <- future::plan(future::sequential)
  withr::defer(future::plan(old))
  a <- tdq_fit_many(data, k = 1, sandwich = "file", dir = seq_dir)
  future::plan(future::multisession, workers = 2)
  b <- tdq_fit_many(data, k = 1, sandwich = "file", dir = par_dir)
  tmp <- tdq_fit_many(data, k = 1, sandwich = "file")
  expect_identical(b$table, a$table)
  expect_identical(tmp$table, a$table)
  expect_true(all(a$status$converged))
  for (nm in names(data)) {
    expect_identical(vcov(b$fits[[nm]]), vcov(a$fits[[nm]]))
    expect_identical(tdq_meat_matrix(b$fits[[nm]]), tdq_meat_matrix(a$fits[[nm]]))
    # The slim fits keep the trials' scores, which need no data.
    if (requireNamespace("sandwich", quietly = TRUE))
      expect_identical(sandwich::estfun(b$fits[[nm]]), sandwich::estfun(a$fits[[nm]]))
  }
  # Each dataset's residual files in its own subdirectory, kept.
  sub <- sprintf("subject_%d", 1:4)
  expect_setequal(list.files(par_dir), sub)
  expect_true(all(file.exists(file.path(par_dir, sub, "trialresiduals.tdq"))))
  # The library's file route and the default route agree.
  default <- tdq_fit_many(data, k = 1)
  expect_equal(default$table$std.error, a$table$std.error, tolerance = 1e-8)
})

test_that("datasets in memory sent in two chunks per worker give the sequential table", {
  # 4 datasets of 8.5 MB: 17 MB a worker on two workers, more than one
  # chunk per worker is given, so each future holds one dataset.
  mean_image <- tdq_model(transform(one_region, x0 = 100, y0 = 120, sx = 12, sy = 15, amp = 2000), 256, 256)
  data <- withr::with_seed(3, stats::setNames(lapply(1:4, function(i)
    array(rep(mean_image, 17) + stats::rnorm(65536 * 17, sd = 0.5), c(256, 256, 17))), sprintf("s%d", 1:4)))
  old <- future::plan(future::sequential)
  withr::defer(future::plan(old))
  a <- tdq_fit_many(data, k = 1)
  future::plan(future::multisession, workers = 2)
  b <- tdq_fit_many(data, k = 1)
  expect_identical(b$table, a$table)
  expect_true(all(a$status$converged))
  # One chunk per worker would have fitted the first two on one worker.
  expect_false(b$status$worker[1] == b$status$worker[2])
})

test_that("a failed or unconverged dataset is recorded and the others are fitted", {
  data <- study(4)
  # Subject 2's trials are near-copies of one image: no noise to estimate standard errors from.
  one <- data[["subject 2"]][, , 1]
  data[["subject 2"]] <- array(c(one, one + 1e-12 * sin(seq_along(one)), one - 1e-12 * sin(seq_along(one))),
                               c(dim(one), 3))
  near <- one_region
  near$x0 <- 7.2
  # Subject 4 has neither `k` nor `start`: the number of its regions is unknown.
  res <- tdq_fit_many(data, per_dataset = list(list(start = near), list(start = near),
                                               list(start = near, control = list(iter.max = 1L)),
                                               NULL))
  s <- res$status
  expect_identical(s$dataset, names(data))
  expect_identical(s$failed, c(FALSE, TRUE, FALSE, TRUE))
  expect_identical(s$converged, c(TRUE, NA, FALSE, NA))
  expect_match(s$message[2], "numerically zero")
  expect_match(s$message[4], "`k`")
  expect_null(res$fits[["subject 2"]])
  expect_s3_class(res$fits[["subject 3"]], "tdq_fit")
  # A failed dataset keeps its rows, with NA estimates and its message.
  tab <- res$table
  bad <- tab[tab$dataset == "subject 2", ]
  expect_identical(bad$term, c("x0", "y0", "sx", "sy", "rho", "amp"))
  expect_true(all(is.na(bad$estimate) & is.na(bad$std.error) & is.na(bad$converged)))
  expect_match(bad$message, "numerically zero")
  unknown <- tab[tab$dataset == "subject 4", ]
  expect_identical(nrow(unknown), 1L)
  expect_true(is.na(unknown$region) && is.na(unknown$term))
  expect_true(all(is.finite(tab$std.error[tab$dataset == "subject 1"])))
  out <- capture.output(print(res))
  expect_match(out[1], "4 datasets; 1 fitted and converged, 1 did not converge, 2 failed")
  expect_true(any(grepl("subject 2: .*numerically zero", out)))
  expect_true(any(grepl("^did not converge", out)))
})

test_that("the table: one row per dataset, region and term, from each fit", {
  data <- c(study(1), study(2, two_regions)[2])
  names(data) <- c("a", "b")
  res <- tdq_fit_many(data, k = c(1, 2), level = 0.9)
  tab <- as.data.frame(res)
  expect_named(tab, c("dataset", "region", "term", "estimate", "std.error", "conf.low",
                      "conf.high", "se_type", "converged", "message"))
  expect_identical(tab$dataset, rep(c("a", "b"), c(6, 12)))
  expect_identical(tab$region, c(rep(1L, 6), rep(1:2, each = 6)))
  expect_identical(tab$term, rep(c("x0", "y0", "sx", "sy", "rho", "amp"), 3))
  fit <- res$fits$b
  rows <- tab$dataset == "b"
  expect_identical(tab$estimate[rows], unname(coef(fit)))
  se <- sqrt(diag(vcov(fit)))
  expect_equal(tab$std.error[rows], unname(se))
  expect_equal(tab$conf.high[rows], unname(coef(fit) + stats::qt(0.95, 4) * se))
  expect_identical(res$status$converged, c(TRUE, TRUE))
  # tidy() is the table; at another level, each fit's own tidy() intervals.
  expect_identical(tidy(res), tab)
  t95 <- tidy(res, conf.level = 0.95)
  expect_identical(t95[rows, c("conf.low", "conf.high")],
                   tidy(fit)[c("conf.low", "conf.high")], ignore_attr = TRUE)
  expect_named(tidy(res, conf.int = FALSE), setdiff(names(tab), c("conf.low", "conf.high")))
  expect_error(tidy(res, conf.level = 95), "`conf.level`", class = "tdq_error")
})

test_that("per-dataset arguments replace the common ones whole, and progress counts datasets", {
  data <- study(2)
  start <- one_region
  start$x0 <- 7
  withr::local_options(progressr.enable = TRUE)
  steps <- 0
  withr::local_preserve_seed()
  set.seed(3)
  before <- .Random.seed
  expect_warning(res <- withCallingHandlers(
    tdq_fit_many(data, k = 1, control = list(iter.max = 1L), seed = 8,
                 per_dataset = list(`subject 2` = list(control = list(eval.max = 500L), start = start))),
    progression = function(p) if (identical(p$type, "update")) steps <<- steps + 1),
    "`seed` is deprecated and none is needed", class = "tdq_deprecated")
  expect_identical(steps, 2)
  expect_identical(.Random.seed, before)
  expect_identical(res$status$converged, c(FALSE, TRUE))
  expect_identical(res$fits[["subject 2"]]$start, tdq_regions(tdq_theta(start)))
  expect_false(identical(res$fits[["subject 1"]]$start, tdq_regions(tdq_theta(start))))
})

test_that("tdq_fit_many() refuses what it cannot run, naming the argument", {
  data <- study(2)
  cases <- list(
    list(quote(tdq_fit_many(list())), "`data` must be a non-empty list"),
    list(quote(tdq_fit_many(data[[1]], k = 1)), "`data` must be a non-empty list"),
    list(quote(tdq_fit_many(stats::setNames(data, c("a", "a")), k = 1)), "`data` must be a list with a distinct"),
    list(quote(tdq_fit_many(data, k = 1:3)), "`k` must be one number of regions, one for each of the 2"),
    list(quote(tdq_fit_many(data, k = 1.5)), "`k` must be a single whole number"),
    list(quote(tdq_fit_many(data, 1, 2)), "`...` must be named arguments of tdq_fit"),
    list(quote(tdq_fit_many(data, 1, trials = 2)), "`...` must be arguments of tdq_fit\\(\\) other than"),
    list(quote(tdq_fit_many(data, 1, sandwhich = "file")), "got \"sandwhich\""),
    list(quote(tdq_fit_many(data, 1, per_dataset = list(NULL))), "`per_dataset` must be a list of tdq_fit\\(\\) argument lists: 2 of them"),
    list(quote(tdq_fit_many(data, 1, per_dataset = list(`subject 1` = NULL, x = NULL))), "each name once\\); got \"x\""),
    list(quote(tdq_fit_many(data, 1, per_dataset = 3)), "`per_dataset` must be a list"),
    list(quote(tdq_fit_many(data, 1, per_dataset = list(NULL, list(k = 2)))), "`per_dataset\\[\\[2\\]\\]` must be arguments"),
    list(quote(tdq_fit_many(data, 1, per_dataset = list(`subject 2` = 3))), "`per_dataset\\[\\[\"subject 2\"\\]\\]` must be a list"),
    list(quote(tdq_fit_many(data, 1, dir = file.path(tempdir(), "no-such-dir"))), "`dir` must be the path of an existing"),
    list(quote(tdq_fit_many(stats::setNames(data, c("a/b", "a_b")), 1, dir = tempdir())), "distinct directory names"),
    list(quote(tdq_fit_many(data, 1, level = 2)), "`level` must be"),
    list(quote(tdq_fit_many(data, 1, level = NA_real_)), "`level` must be"),
    list(quote(tdq_fit_many(data, 1, seed = "x")), "`seed` must be"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], class = "tdq_error")
})

test_that("update() refits a study's fit from the study's own data and arguments", {
  data <- study(2)
  w <- 0.25
  res <- tdq_fit_many(data, k = 1, weights = w,
                      per_dataset = list(`subject 2` = list(control = list(iter.max = 50L))))
  # Variables named as the worker's own: update() must not pick them up.
  trials <- data[["subject 1"]][, , 1:2]
  k <- 3
  cl <- update(res$fits[["subject 2"]], evaluate = FALSE)
  expect_identical(deparse(cl$trials), "data[[\"subject 2\"]]")
  expect_identical(eval(cl$control), list(iter.max = 50L))
  expect_identical(cl$weights, quote(w))
  for (nm in names(data)) {
    again <- update(res$fits[[nm]])
    expect_identical(coef(again), coef(res$fits[[nm]]))
    expect_identical(vcov(again), vcov(res$fits[[nm]]))
  }
  expect_length(coef(suppressWarnings(update(res$fits[["subject 1"]], k = 2))), 12)
  # An unnamed study and per-dataset lists by position.
  res2 <- tdq_fit_many(unname(data), k = 1, per_dataset = list(list(start = one_region), NULL))
  cl2 <- update(res2$fits[[1]], evaluate = FALSE)
  expect_identical(deparse(cl2$trials), "unname(data)[[1L]]")
  expect_identical(eval(cl2$start), one_region)
  expect_identical(coef(update(res2$fits[[1]])), coef(res2$fits[[1]]))
})

test_that("a named k is matched to the datasets by name, and unknown names are refused", {
  data <- c(study(1), study(2, two_regions)[2])
  names(data) <- c("one", "two")
  res <- tdq_fit_many(data, k = c(two = 2, one = 1))
  expect_identical(res$table$dataset, rep(c("one", "two"), c(6, 12)))
  expect_identical(res$table, tdq_fit_many(data, k = c(1, 2))$table)
  expect_identical(update(res$fits$two, evaluate = FALSE)$k, 2L)
  # A dataset that the names leave out gets no k: it needs its own start.
  part <- tdq_fit_many(data, k = c(two = 2), per_dataset = list(one = list(start = one_region)))
  expect_identical(part$table[part$table$dataset == "two", ], res$table[res$table$dataset == "two", ])
  expect_identical(part$fits$one$start, tdq_regions(tdq_theta(one_region)))
  cases <- list(list(c(two = 2, three = 1), "got \"three\""),
                list(c(two = 2, two = 1), "each name once\\); got \"two\""),
                list(stats::setNames(c(1, 2), c("one", "")), "got \"\""))
  for (case in cases)
    expect_error(tdq_fit_many(data, k = case[[1]]), paste0("`k` must be .*named by datasets of `data`.*", case[[2]]),
                 class = "tdq_error")
})

test_that("a residual subdirectory that cannot be made or written is that dataset's failure, named with its cause", {
  data <- study(2)
  where <- local_dir()
  writeLines("in the way", file.path(where, "subject_1"))
  res <- tdq_fit_many(data, k = 1, sandwich = "file", dir = where)
  expect_identical(res$status$failed, c(TRUE, FALSE))
  expect_match(res$status$message[1],
               sprintf("could not create the subdirectory '%s' of `dir` for its residual files: .*exists",
                       file.path(where, "subject_1")), fixed = FALSE)
  ro <- local_dir()
  local_stub("is_writable", function(path) !grepl("subject_2$", path))
  res <- tdq_fit_many(data, k = 1, sandwich = "file", dir = ro)
  expect_identical(res$status$failed, c(FALSE, TRUE))
  expect_match(res$status$message[2], sprintf("the subdirectory '%s' of `dir` .* cannot be written to",
                                              file.path(ro, "subject_2")))
})

test_that("a read-only dir: the subdirectory could not be created, and why", {
  skip_if(Sys.info()[["effective_user"]] == "root", "root writes in read-only directories")
  data <- study(1)
  ro <- local_dir()
  Sys.chmod(ro, "0555")
  withr::defer(Sys.chmod(ro, "0755"))
  res <- tdq_fit_many(data, k = 1, sandwich = "file", dir = ro)
  expect_match(res$status$message, "could not create the subdirectory '.*subject_1' of `dir` .*Permission denied")
})
