# The sandwich package's generics on a fit: its estfun() and bread()
# methods, and sandwich(), meat() and vcovCL() built on them; this
# package's own parts under their own names, and the deprecated ones.

skip_if_not_installed("sandwich")

# Fits of sim_two (helper-fixtures.R) by each route, from fit_two's
# estimates.
route_fits <- lapply(c(scores = "scores", memory = "memory", file = "file"), function(route)
  tdq_fit(sim_two$trials, start = fit_two$regions, weights = sim_two$weights, sandwich = route))

# sandwich() and vcovCL() against vcov(), with the sandwich package's
# functions as `find` finds them: by its namespace, or as a user's
# session finds them once it is attached.
by_namespace <- function(name) getExportedValue("sandwich", name)
as_attached <- function(name) get(name, envir = globalenv(), mode = "function")

expect_sandwich_equalities <- function(fit, find, info) {
  nt <- fit$ntrials
  V <- vcov(fit)
  expect_equal(find("sandwich")(fit), (nt - 1) / nt * V, tolerance = 1e-12, info = info)
  expect_equal(find("vcovCL")(fit, cluster = seq_len(nt), type = "HC0", cadjust = TRUE), V,
               tolerance = 1e-12, info = info)
  # meat() is the mean of the trials' score products: (T - 1) M, with no
  # scores for the fixed parameters.
  M <- tdq_meat_matrix(fit)
  M[fit$fixed, ] <- M[, fit$fixed] <- 0
  expect_equal(find("meat")(fit), (nt - 1) * M, tolerance = 1e-12, info = info)
}

test_that("estfun() gives each trial's score G' W^-1 (y_t - f) and bread() B^-1, on every route", {
  G <- tdq_gradient(coef(fit_two), 24, 20)
  w <- as.vector(sim_two$weights)
  f <- as.vector(fitted(route_fits$scores))
  direct <- t(sapply(seq_len(12), function(t) crossprod(G, (as.vector(sim_two$trials[, , t]) - f) / w)))
  for (route in names(route_fits)) {
    fit <- route_fits[[route]]
    U <- sandwich::estfun(fit)
    expect_identical(dim(U), c(12L, 12L), info = route)
    expect_identical(colnames(U), names(coef(fit)), info = route)
    expect_equal(unname(U), direct, tolerance = 1e-6, info = route)
    B <- tdq_bread(fit)
    expect_equal(sandwich::bread(fit) %*% B, diag(12), tolerance = 1e-10, ignore_attr = TRUE, info = route)
    expect_true(isSymmetric(sandwich::bread(fit)), info = route)
  }
  expect_equal(sandwich::estfun(route_fits$memory), sandwich::estfun(route_fits$scores), tolerance = 1e-12)
  expect_identical(sandwich::estfun(route_fits$file), sandwich::estfun(route_fits$memory))
})

test_that("sandwich() is (T - 1) / T vcov() and vcovCL() by trial is vcov(), attached or not", {
  expect_false("package:sandwich" %in% search())
  for (route in names(route_fits)) expect_sandwich_equalities(route_fits[[route]], by_namespace, route)
  withr::local_package("sandwich")
  for (route in names(route_fits)) expect_sandwich_equalities(route_fits[[route]], as_attached, route)
  # Attached, the generic bread() is the sandwich package's: B^-1, not B.
  expect_identical(as_attached("bread")(fit_two), sandwich::bread(fit_two))
})

test_that("fixed parameters have zero scores and zero rows of bread(); undetermined ones NA", {
  fixed <- tdq_fit(sim_two$trials, start = fit_two$regions, weights = sim_two$weights,
                   fixed = c(sx.1 = 2, amp.2 = 90))
  U <- sandwich::estfun(fixed)
  Bi <- sandwich::bread(fixed)
  expect_true(all(U[, c("sx.1", "amp.2")] == 0))
  expect_true(all(U[, "x0.1"] != 0))
  expect_true(all(Bi[c("sx.1", "amp.2"), ] == 0) && all(Bi[, c("sx.1", "amp.2")] == 0))
  expect_sandwich_equalities(fixed, by_namespace, "fixed")

  # A region held at amplitude 0 leaves its other parameters undetermined:
  # their rows of bread() are NA, as vcov()'s are, and a product of the
  # generic parts has nothing to say.
  gone <- suppressWarnings(tdq_fit(sim_two$trials, start = fit_two$regions, weights = sim_two$weights,
                                   fixed = c(amp.2 = 0)))
  na_rows <- is.na(diag(vcov(gone)))
  expect_identical(names(which(na_rows)), sprintf("%s.2", c("x0", "y0", "sx", "sy", "rho")))
  expect_identical(is.na(diag(sandwich::bread(gone))), na_rows)
  expect_true(all(is.finite(sandwich::bread(gone)[!na_rows, !na_rows])))
  expect_true(all(is.na(sandwich::sandwich(gone))))
})

test_that("a single image has no trial scores: estfun() and the sandwich refuse it", {
  one <- tdq_fit(sim_two$trials[, , 1], start = fit_two$regions, weights = sim_two$weights)
  expect_error(sandwich::estfun(one), "single image has no trial scores", class = "tdq_error")
  expect_error(sandwich::sandwich(one), "single image has no trial scores", class = "tdq_error")
  # Its bread is there, the model-based covariance's B^-1 up to sigma2.
  expect_equal(sandwich::bread(one) * one$sigma2, vcov(one), tolerance = 1e-8)
})

test_that("bread() and meat() of earlier versions give B and M, deprecated; on other models the sandwich package's", {
  expect_warning(B <- bread(fit_two), "tdq_bread\\(fit\\) is B", class = "tdq_deprecated")
  expect_identical(B, tdq_bread(fit_two))
  expect_warning(M <- meat(fit_two), "tdq_meat_matrix\\(fit\\)", class = "tdq_deprecated")
  expect_identical(M, tdq_meat_matrix(fit_two))
  lin <- stats::lm(dist ~ speed, data = datasets::cars)
  expect_identical(bread(lin), sandwich::bread(lin))
  expect_identical(meat(lin), sandwich::meat(lin))
  expect_error(tdq_bread(lin), "`fit` must be a fit made by tdq_fit\\(\\)", class = "tdq_error")
  expect_identical(weights(fit_two), fit_two$weights)
})
