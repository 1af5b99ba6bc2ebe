# Data and weights far from unit size: the exact power-of-two scaling of the
# fit and of the library's routes.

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
  ww[1] <- NaN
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

test_that("summary(), confint() and tidy() take the standard errors that print() shows, at any scale", {
  # At data x 1e160 an amplitude's variance leaves double range and at
  # x 1e-160 it falls below it; the standard errors stay in range, and
  # every method reads them, not the covariance's diagonal.
  for (route in c("scores", "memory")) for (sc in c(1e160, 1, 1e-160)) {
    info <- sprintf("%s, data x %g", route, sc)
    f <- tdq_fit(sim_two$trials * sc, k = 2, weights = sim_two$weights, sandwich = route)
    se <- as.vector(t(as.matrix(f$se)))
    expect_true(all(is.finite(se) & se > 0), info = info)
    expect_identical(unname(summary(f)$coefficients[, "Std. Error"]), se, info = info)
    expect_identical(tidy(f)$std.error, se, info = info)
    ci <- confint(f)
    expect_equal(unname(ci[, 2L] - ci[, 1L]) / (2 * stats::qt(0.975, f$df)), se, tolerance = 1e-12, info = info)
  }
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

test_that("a matrix scaled by 2^(a_i + b_j + e0) in one product is the bytes of the steps of times_pow2()", {
  set.seed(3)
  x <- matrix(stats::rnorm(40 * 30) * 10^stats::runif(1200, -300, 300), 40, 30,
              dimnames = list(paste0("p", 1:40), NULL))
  x[1:8] <- c(NaN, NA, Inf, -Inf, 0, -0, .Machine$double.xmin / 4, .Machine$double.xmax)
  # exponents within one step (the product of three powers of two), at
  # its edge, and beyond it (the steps)
  cases <- list(list(sample(-5:5, 40, TRUE), sample(-5:5, 30, TRUE), -4),
                list(rep(400, 40), rep(-400, 30), 1000 - 800),
                list(rep(400, 40), rep(400, 30), 201),
                list(sample(-3:3, 40, TRUE), sample(-3:3, 30, TRUE), -1074),
                list(numeric(40), numeric(30), 0))
  for (cs in cases) {
    steps <- tdqS4:::times_pow2(x, outer(cs[[1]], cs[[2]], "+") + cs[[3]])
    expect_true(identical(tdqS4:::outer_times_pow2(x, cs[[1]], cs[[2]], cs[[3]]), steps, num.eq = FALSE))
  }
  # and a symmetric matrix as the bread is scaled
  h <- crossprod(x[9:40, 1:12])
  e <- sample(-6:6, 12, TRUE)
  expect_identical(tdqS4:::sym_times_pow2(h, e, 3), tdqS4:::times_pow2(h, outer(e, e, "+") + 3))
})
