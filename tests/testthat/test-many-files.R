# A study's datasets as files, and its slim fits.

file_region <- data.frame(x0 = 6.5, y0 = 5.5, sx = 1.6, sy = 2, rho = 0.2, amp = 40)
file_study <- function(n) {
  stats::setNames(lapply(seq_len(n), function(i)
    tdq_synthetic(12, 12, file_region, trials = 5, sd = 0.5, corr = 1, seed = 60 + i)$trials),
    sprintf("s%d", seq_len(n)))
}

# A reader of a format of its own: the dimensions, then the values, as
# doubles.
write_raw_trials <- function(x, path) writeBin(c(dim(x), as.vector(x)), path)
raw_reader <- function(path) {
  v <- readBin(path, "double", file.size(path) / 8)
  array(v[-(1:3)], v[1:3])
}

test_that("datasets given as files give the table of the same data in memory, under every plan", {
  data <- file_study(3)
  where <- local_dir()
  withr::local_dir(where)
  saveRDS(data$s1, "s1.rds")
  write_raw_trials(data$s3, "s3.dat")
  old <- future::plan(future::sequential)
  withr::defer(future::plan(old))
  memory <- tdq_fit_many(data, k = 1)
  # Relative paths, a mixed list, a reader of its own.
  mixed <- list(s1 = "s1.rds", s2 = data$s2, s3 = "s3.dat")
  seq_files <- tdq_fit_many(mixed, k = 1, reader = function(p) if (grepl("dat$", p)) raw_reader(p) else readRDS(p))
  expect_identical(seq_files$table, memory$table)
  expect_identical(seq_files$fits$s1$slim$path, normalizePath(file.path(where, "s1.rds")))
  # The workers start in another directory than the data's (the paths were
  # made absolute), and not in one that is removed while they shut down.
  withr::local_dir(tempdir())
  future::plan(future::multisession, workers = 2)
  paths <- c(s1 = file.path(where, "s1.rds"), s3 = file.path(where, "s3.dat"))
  par_files <- tdq_fit_many(paths, k = 1, reader = function(p) if (grepl("dat$", p)) raw_reader(p) else readRDS(p))
  expect_identical(par_files$table, memory$table[memory$table$dataset != "s2", ], ignore_attr = "row.names")
  expect_identical(par_files$status$failed, c(FALSE, FALSE))
})

test_that("a file that cannot be read is that dataset's failure; a file without a reader is refused", {
  data <- file_study(2)
  where <- local_dir()
  saveRDS(data$s1, file.path(where, "s1.rds"))
  saveRDS("not trials", file.path(where, "bad.rds"))
  res <- tdq_fit_many(c(s1 = file.path(where, "s1.rds"), gone = file.path(where, "gone.rds"),
                        bad = file.path(where, "bad.rds")), k = 1)
  expect_identical(res$status$failed, c(FALSE, TRUE, TRUE))
  expect_match(res$status$message[2], "gone.rds' with readRDS\\(\\): .*(No such file|cannot open)")
  expect_match(res$status$message[3], "`readRDS\\(\".*bad.rds\"\\)` must be a numeric dimx by dimy by T array")
  failing <- tdq_fit_many(c(a = file.path(where, "s1.rds")), k = 1, reader = function(p) stop("no such format"))
  expect_match(failing$status$message, "with `reader`: no such format")
  expect_identical(nrow(failing$table), 6L)
  expect_error(tdq_fit_many(c(a = "x.csv"), k = 1), "`reader` must be a function .*; got \".*x.csv\"",
               class = "tdq_error")
  expect_error(tdq_fit_many(c(a = "x.rds"), k = 1, reader = "readRDS"), "`reader` must be NULL",
               class = "tdq_error")
  expect_error(tdq_fit_many(list(a = NA_character_), k = 1), "`data` must be datasets given as files",
               class = "tdq_error")
})

test_that("a study's fits are slim, and every method gives what it gives on the full fit", {
  data <- file_study(2)
  where <- local_dir()
  saveRDS(data$s2, file.path(where, "s2.rds"))
  w <- matrix(seq(0.5, 1.5, length.out = 144), 12, 12)
  res <- tdq_fit_many(list(s1 = data$s1, s2 = file.path(where, "s2.rds")), k = 1, weights = w)
  for (nm in c("s1", "s2")) {
    slim <- res$fits[[nm]]
    full <- tdq_fit(data[[nm]], k = 1, weights = w)
    expect_null(slim$data)
    expect_null(slim$residuals)
    expect_identical(coef(slim), coef(full))
    expect_identical(vcov(slim), vcov(full))
    expect_identical(fitted(slim), fitted(full))
    expect_identical(residuals(slim), residuals(full))
    expect_identical(predict(slim, se.fit = TRUE), predict(full, se.fit = TRUE))
    expect_identical(logLik(slim), logLik(full))
    expect_identical(glance(slim), glance(full))
    expect_identical(tidy(slim), tidy(full))
    expect_identical(weights(slim), full$weights)
    if (requireNamespace("sandwich", quietly = TRUE))
      expect_identical(sandwich::estfun(slim), sandwich::estfun(full))
    expect_identical(fit_data(slim), full$data)
    expect_identical(capture.output(print(slim)), capture.output(print(full)))
    from_grid <- function(x) { out <- capture.output(summary(x)); out[-seq_len(grep("^Grid", out) - 1L)] }
    expect_identical(from_grid(slim), from_grid(full))
    grDevices::pdf(NULL)
    expect_silent(plot(slim))
    grDevices::dev.off()
  }
  # What a fit keeps: nothing of the grid's size.
  expect_true(all(lengths(unclass(res$fits$s1)) < 144))
  expect_identical(res$fits$s1$slim$weight, NULL)
  expect_identical(tdq_fit_many(data, k = 1)$fits$s1$slim$weight, 1)
})

test_that("a slim fit rebuilds its model in the fit's own units, at any scale and with points left out", {
  # Data near either end of double range, with points left out (NA in the
  # fit's data) and a background: the model is rebuilt in the units the fit
  # kept, to the bit.  A slim fit of an earlier version, which kept only
  # its data's scale, still gives the same model.
  s <- tdq_synthetic(16, 14, data.frame(x0 = 6.5, y0 = 5.5, sx = 1.6, sy = 2, rho = 0.2, amp = 40),
                     trials = 6, sd = 0.5, corr = 1, seed = 3)
  mask <- matrix(TRUE, 16, 14)
  mask[1:2, 1:3] <- FALSE
  for (e in c(0, -1000, 1000)) for (bg in c("none", "plane")) {
    full <- tdq_fit(s$trials * 2^e, k = 1, mask = mask, background = bg)
    slim <- tdqS4:::slim_fit(full, list(dataset = "a", path = NULL, reader = FALSE))
    expect_identical(fitted(slim), fitted(full), info = sprintf("2^%d, %s", e, bg))
    earlier <- slim
    earlier$units <- NULL
    earlier$slim$scale <- 2^full$units$ey
    expect_identical(fitted(earlier), fitted(full), info = sprintf("2^%d, %s, earlier version", e, bg))
  }
})

test_that("a slim fit whose data have changed or gone says so, naming the dataset", {
  data <- file_study(2)
  where <- local_dir()
  saveRDS(data$s2, file.path(where, "s2.rds"))
  w <- matrix(1, 12, 12)
  w[1] <- 2
  data$s2 <- file.path(where, "s2.rds")
  res <- tdq_fit_many(data, k = 1, weights = w)
  s1 <- res$fits$s1
  s2 <- res$fits$s2
  expect_identical(dim(residuals(s1)), c(12L, 12L))
  expect_identical(fitted(s1), fitted(tdq_fit(data$s1, k = 1, weights = w)))
  data$s1[1, 1, 1] <- 99
  expect_error(residuals(s1), "residuals of dataset \"s1\".*`data\\[\\[\"s1\"\\]\\]` now holds other data",
               class = "tdq_data_error")
  err <- tryCatch(plot(s1), error = function(e) e)
  expect_identical(err$dataset, "s1")
  rm(data)
  expect_error(residuals(s1), "`data\\[\\[\"s1\"\\]\\]` cannot be found here", class = "tdq_data_error")
  w[2] <- 3
  expect_error(weights(s1), "weights of dataset \"s1\".*`w` now holds other weights", class = "tdq_data_error")
  # Fitted values, estimates and criteria need no data.
  expect_identical(dim(fitted(s1)), c(12L, 12L))
  expect_true(is.finite(AIC(s1)))
  saveRDS(file_study(3)$s3, file.path(where, "s2.rds"))
  expect_error(residuals(s2), "dataset \"s2\".*s2.rds' holds other data", class = "tdq_data_error")
  # A file that has gone: one error naming it, from the methods and from
  # update() alike, which refits only from trials given.
  unlink(file.path(where, "s2.rds"))
  gone <- "dataset \"s2\".*s2.rds' no longer exists \\(put it back there, or give the trials"
  expect_error(residuals(s2), gone, class = "tdq_data_error")
  expect_error(update(s2), gone, class = "tdq_data_error")
  expect_no_match(tryCatch(residuals(s2), error = conditionMessage), "refit it with update")
  expect_s3_class(update(s2, trials = file_study(2)$s2), "tdq_fit")
})

test_that("update() of a file dataset's fit reads its file, with the study's reader", {
  data <- file_study(2)
  where <- local_dir()
  saveRDS(data$s1, file.path(where, "s1.rds"))
  write_raw_trials(data$s2, file.path(where, "s2.dat"))
  res <- tdq_fit_many(c(s1 = file.path(where, "s1.rds")), k = 1)
  cl <- update(res$fits$s1, evaluate = FALSE)
  expect_identical(cl$trials, as.call(list(quote(base::readRDS), normalizePath(file.path(where, "s1.rds")))))
  expect_identical(coef(update(res$fits$s1)), coef(res$fits$s1))
  res2 <- tdq_fit_many(c(s2 = file.path(where, "s2.dat")), k = 1, reader = raw_reader)
  cl2 <- update(res2$fits$s2, evaluate = FALSE)
  expect_identical(cl2$trials[[1]], quote(raw_reader))
  expect_identical(coef(update(res2$fits$s2)), coef(res2$fits$s2))
})

test_that("a reader's warnings stay with its dataset", {
  data <- file_study(2)
  where <- local_dir()
  for (nm in names(data)) saveRDS(data[[nm]], file.path(where, paste0(nm, ".rds")))
  reader <- function(p) {
    x <- readRDS(p)
    if (basename(p) == "s2.rds") warning("only 4 of 5 trials complete")
    x[, , 1:4]
  }
  res <- tdq_fit_many(c(s1 = file.path(where, "s1.rds"), s2 = file.path(where, "s2.rds")), k = 1,
                      reader = reader)
  expect_identical(res$status$failed, c(FALSE, FALSE))
  expect_identical(res$status$warnings[[1]], character())
  expect_match(res$status$warnings[[2]], "^reading dataset file '.*s2.rds' with `reader`: only 4 of 5 trials complete$")
})

test_that("slim fits and checkpoints keep no reader, nor the session around it; the data are rebuilt with the study's", {
  data <- file_study(1)
  where <- local_dir()
  cp <- local_dir()
  path <- file.path(where, "s1.dat")
  write_raw_trials(data$s1, path)
  analyse <- function() {
    table <- runif(4e6)  # 32 MB that the reader's environment holds
    own_reader <- function(p) if (length(table)) raw_reader(p)
    tdq_fit_many(c(s1 = path), k = 1, reader = own_reader, checkpoint = cp)
  }
  res <- analyse()
  saved <- tempfile(fileext = ".rds")
  withr::defer(unlink(saved))
  saveRDS(res$fits$s1, saved)
  expect_lt(file.size(saved), 1e5)
  expect_lt(file.size(file.path(cp, "s1.tdqS4-checkpoint.rds")), 1e5)
  fit <- readRDS(saved)
  expect_error(residuals(fit), "read by the study's `reader` \\(`own_reader`\\), which is not at hand here; give it as `reader`",
               class = "tdq_data_error")
  full <- tdq_fit(data$s1, k = 1)
  expect_identical(residuals(fit, reader = res$reader), residuals(full))
  expect_identical(residuals(fit, reader = raw_reader), residuals(full))
  expect_error(residuals(fit, reader = "raw_reader"), "`reader` must be NULL or the function", class = "tdq_error")
  # A fit read with readRDS() needs none.
  saveRDS(data$s1, file.path(where, "s1.rds"))
  plain <- tdq_fit_many(c(s1 = file.path(where, "s1.rds")), k = 1)$fits$s1
  expect_identical(residuals(plain), residuals(full))
})
