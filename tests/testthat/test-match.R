# Renumbering a fit's regions to a reference, and a study's labels.

test_that("the assignment is the one of least total cost", {
  brute <- function(C) {
    perms <- function(v, k) if (k == 0) list(integer()) else
      unlist(lapply(v, function(x) lapply(perms(setdiff(v, x), k - 1), function(r) c(x, r))), recursive = FALSE)
    min(vapply(perms(seq_len(ncol(C)), nrow(C)), function(p) sum(C[cbind(seq_len(nrow(C)), p)]), 0))
  }
  set.seed(7)
  for (r in 1:150) {
    n <- sample(1:4, 1)
    m <- sample(n:5, 1)
    # ties (whole numbers) as well as distinct costs
    C <- matrix(sample(0:6, n * m, TRUE) + (r %% 2) * runif(n * m), n, m)
    a <- tdqS4:::assign_rows(C)
    expect_false(anyDuplicated(a) > 0)
    expect_equal(sum(C[cbind(seq_len(n), a)]), brute(C), tolerance = 1e-12)
  }
})

test_that("a matched fit is the same fit with its regions renumbered", {
  ref <- data.frame(x0 = c(16, 8), y0 = c(13, 7))
  m <- tdq_match(fit_two, ref)
  expect_identical(m$match, 1:2)
  perm <- c(7:12, 1:6)
  expect_identical(unname(coef(m)), unname(coef(fit_two)[perm]))
  expect_identical(names(coef(m)), names(coef(fit_two)))
  expect_identical(unname(vcov(m)), unname(vcov(fit_two)[perm, perm]))
  expect_identical(unname(tdq_bread(m)), unname(tdq_bread(fit_two)[perm, perm]))
  expect_identical(unname(tdq_meat_matrix(m)), unname(tdq_meat_matrix(fit_two)[perm, perm]))
  for (f in c("fixed", "lower", "upper", "at_bound"))
    expect_identical(unname(m[[f]]), unname(fit_two[[f]][perm]), label = f)
  for (f in c("regions", "se", "start"))
    expect_identical(m[[f]], `rownames<-`(fit_two[[f]][2:1, ], NULL), label = f)
  expect_identical(fitted(m), fitted(fit_two))
  t2 <- tidy(m)
  expect_identical(t2$reference, rep(1:2, each = 6))
  expect_identical(t2$estimate, tidy(fit_two)$estimate[perm])
  expect_identical(tdq_derived(m)$estimate, tdq_derived(fit_two)$estimate[perm])
  expect_output(print(m), "region 1 \\(reference 1\\)")
  # a fit as the reference; matching twice changes nothing
  expect_identical(tdq_match(m, fit_two)$regions, fit_two$regions)
  expect_identical(tdq_match(m, ref), m)
})

test_that("regions without a reference row within max_distance come last, unmatched", {
  # one row near region 2 only; one far from both
  m <- tdq_match(fit_two, rbind(c(40, 40), c(16.5, 13)), max_distance = 3)
  expect_identical(m$match, c(2L, NA))
  expect_equal(m$regions$x0[1], fit_two$regions$x0[2])
  # more reference rows than regions, and fewer
  expect_identical(tdq_match(fit_two, rbind(c(1, 1), c(8, 7), c(16, 13)))$match, 2:3)
  expect_identical(tdq_match(fit_two, rbind(c(16, 13)))$match, c(1L, NA))
  for (b in list(list(reference = data.frame(x = 1)), list(reference = matrix(NA_real_, 1, 2)),
                 list(reference = rbind(c(1, 1)), max_distance = 0),
                 list(reference = rbind(c(1, 1)), max_distance = "3")))
    expect_error(do.call(tdq_match, c(list(fit_two), b)), class = "tdq_error")
  expect_error(tdq_match(list(), rbind(c(1, 1))), "`fit` must be a fit", class = "tdq_error")
})

test_that("a study matched to a reference labels the same blob alike in every dataset", {
  regions <- function(amp) data.frame(x0 = c(8, 16), y0 = c(7, 13), sx = 2, sy = 2, rho = 0, amp = amp)
  # the blob at x0 = 8 is the taller in one dataset, the lower in the other
  data <- list(a = tdq_synthetic(24, 20, regions(c(90, 60)), trials = 6, sd = 0.5, seed = 1)$trials,
               b = tdq_synthetic(24, 20, regions(c(60, 90)), trials = 6, sd = 0.5, seed = 2)$trials)
  plain <- tdq_fit_many(data, k = 2)
  x0 <- function(s, d) s$table$estimate[s$table$dataset == d & s$table$term == "x0"]
  expect_identical(x0(plain, "a") < 12, !(x0(plain, "b") < 12))
  s <- tdq_fit_many(data, k = 2, match = regions(1))
  for (d in c("a", "b")) expect_identical(x0(s, d) < 12, c(TRUE, FALSE))
  expect_identical(unique(s$table$reference), 1:2)
  expect_error(tdq_fit_many(data, k = 2, match = "x"), "`match` must be a fit", class = "tdq_error")
})
