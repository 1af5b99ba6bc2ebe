# Progress: signalled through progressr everywhere, shown by the handlers
# the user chose, and by a bar of the work's own where nothing is set up.

progress_trials <- tdq_synthetic(12, 12, data.frame(x0 = 6.5, y0 = 5.5, sx = 1.6, sy = 2, rho = 0.2, amp = 40),
                                 trials = 5, sd = 0.5, corr = 1, seed = 41)$trials

# A progressr handler that counts the steps it is given, and draws nothing.
counting_handler <- function() {
  seen <- new.env()
  seen$steps <- 0
  list(steps = function() seen$steps,
       handler = function(...) progressr::make_progression_handler(
         "count", reporter = list(update = function(config, state, progression, ...) seen$steps <- seen$steps + 1),
         enable = TRUE, ...))
}

# What a call draws on the standard error, where progressr's text bar goes.
drawn <- function(expr) paste(capture.output(invisible(expr), type = "message"), collapse = "")

test_that("with nothing set up, progress is a bar of the work's own, drawn only when asked or watched", {
  select <- function(progress) suppressWarnings(tdq_select(progress_trials, k = 1:2, criterion = "AIC",
                                                           progress = progress))
  expect_match(drawn(select(TRUE)), "100%", fixed = TRUE)
  expect_identical(drawn(select(FALSE)), "")
  expect_identical(drawn(select(NA)), "")
  # FALSE signals nothing, even to handlers of the user's.
  count <- counting_handler()
  progressr::with_progress(select(FALSE), handlers = count$handler, enable = TRUE)
  expect_identical(count$steps(), 0)
  # A study draws its bar in an interactive session, unless the user
  # silences progress.
  local_stub("is_interactive", function() TRUE)
  data <- list(a = progress_trials, b = progress_trials)
  expect_match(drawn(tdq_fit_many(data, k = 1)), "100%", fixed = TRUE)
  expect_identical(drawn(progressr::without_progress(tdq_fit_many(data, k = 1))), "")
})

test_that("inside the user's with_progress(), every step goes to the user's handlers and no bar is drawn", {
  count <- counting_handler()
  out <- drawn(progressr::with_progress(
    suppressWarnings(tdq_select(progress_trials, k = 1:2, progress = TRUE)), handlers = count$handler,
    enable = TRUE))
  expect_identical(out, "")
  # each k twice, on all the trials and on each of the two folds
  expect_identical(count$steps(), 12)

  count <- counting_handler()
  out <- drawn(progressr::with_progress(tdq_fit_many(list(a = progress_trials, b = progress_trials), k = 1),
                                        handlers = count$handler, enable = TRUE))
  expect_identical(out, "")
  expect_identical(count$steps(), 2)

  count <- counting_handler()
  out <- drawn(progressr::with_progress(tdq_fit(progress_trials, k = 1, progress = TRUE),
                                        handlers = count$handler, enable = TRUE))
  expect_identical(out, "")
  expect_gt(count$steps(), 0)
})
