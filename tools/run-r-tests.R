# Runs the R test suite against the installed package and ends with one
# plain summary line; exits non-zero when any test fails or errors.
# An optional argument restricts the run to the test files whose names
# match it (a regular expression), as testthat's filter does.
library(testthat)
args <- commandArgs(trailingOnly = TRUE)
filter <- if (length(args)) args[1L] else NULL
results <- as.data.frame(test_local(".", load_package = "installed", filter = filter,
                                    reporter = "summary", stop_on_failure = FALSE))
# One count per test_that() block.
bad <- results$failed > 0 | results$error
skipped <- sum(results$skipped & !bad)
failed <- sum(bad)
passed <- nrow(results) - failed - skipped
cat(sprintf("testthat: %d passed, %d failed, %d skipped\n", passed, failed, skipped))
if (failed > 0) quit(status = 1)
