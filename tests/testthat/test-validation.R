# Every wrapper checks its arguments before it calls the library, which
# would otherwise compute garbage from a wrong type or length.  Each bad
# call below must fail with an error of class "tdq_error" whose message
# names the argument and what was expected.

test_that("bad arguments are refused with a message naming them", {
  d <- local_dir()
  m33 <- matrix(1, 3, 3)
  m33na <- m33
  m33na[2] <- NA
  G <- matrix(1, 4, 6)
  two <- array(1, c(6, 5, 2))
  cases <- list(
    # the grid
    list(quote(tdq_model(reg1, 3.5, 3)), "`dimx` must be a single whole number from 1"),
    list(quote(tdq_model(reg1, "3", 3)), "`dimx` must be a single whole number.*got \"3\""),
    list(quote(tdq_model(reg1, TRUE, 3)), "`dimx` must be a single whole number"),
    list(quote(tdq_model(reg1, 3, 0)), "`dimy` must be a single whole number from 1.*got 0"),
    list(quote(tdq_model(reg1, 3, c(3, 4))), "`dimy` must be .*length 2"),
    list(quote(tdq_model(reg1, 3, 2^31)), "`dimy` must be a single whole number from 1 to 2147483647"),
    list(quote(tdq_model(reg1, 65536, 65536)), "`dimx` and `dimy` must give at most 2147483647 grid points"),
    # the regions
    list(quote(tdq_model(1:5, 3, 3)), "`regions` must be .*multiple of 6"),
    list(quote(tdq_model("a", 3, 3)), "`regions` must be a data frame or matrix of regions"),
    list(quote(tdq_model(reg1[, -2], 3, 3)), "`regions` .*missing column y0"),
    list(quote(tdq_model(transform(reg1, sx = 0), 3, 3)), "`regions` must be regions with spreads sx and sy greater than 0"),
    list(quote(tdq_model(transform(reg1, sy = -1), 3, 3)), "spreads sx and sy greater than 0"),
    list(quote(tdq_model(transform(reg1, rho = 1), 3, 3)), "`regions` must be regions with a correlation rho strictly between -1 and 1"),
    list(quote(tdq_model(transform(reg1, amp = NaN), 3, 3)), "`regions` must be regions with finite parameters"),
    list(quote(tdq_model(transform(reg1, amp = "1"), 3, 3)), "`regions` .*numeric columns"),
    list(quote(tdq_regions(1:7)), "`theta` must be a numeric vector whose length is a positive multiple of 6"),
    # data and weights
    list(quote(tdq_ssq(reg1, 1:9)), "`data` must be a numeric matrix; got a numeric vector of length 9"),
    list(quote(tdq_ssq(reg1, m33na)), "`data` must be a numeric matrix of finite values"),
    list(quote(tdq_ssq(reg1, m33, matrix(1, 3, 4))), "`weights` must be one positive number or a 3 by 3 matrix"),
    list(quote(tdq_ssq(reg1, m33, 0)), "`weights` .*greater than 0"),
    list(quote(tdq_ssq(reg1, m33, "1")), "`weights` must be one positive number"),
    list(quote(tdq_gradient(reg1, 40000, 40000)),
         "`dimx`, `dimy` and `regions` give a gradient of 1600000000 points by 6 parameters: 9600000000 elements, but the library indexes at most 2147483647"),
    # outer products and the middle term
    list(quote(tdq_outer("a")), "`x` must be a numeric vector"),
    list(quote(tdq_outer(numeric(0))), "`x` must be a numeric vector with at least one element"),
    list(quote(tdq_outer_diagonal(c(1, NA))), "`x` .*finite"),
    list(quote(tdq_outer(numeric(50000))), "`x` gives an outer product of 50000 by 50000"),
    list(quote(tdq_meat(1:4, 1, diag(4))), "`grad` must be a numeric matrix"),
    list(quote(tdq_meat(G, rep(1, 3), diag(4))), "`weights` must be one positive number or 4 of them"),
    list(quote(tdq_meat(G, c(1, 1, NaN, 1), diag(4))), "`weights` .*finite and greater than 0"),
    list(quote(tdq_meat(G, 1, diag(3))), "`rcross` must be a 4 by 4 numeric matrix"),
    list(quote(tdq_meat(G, 1, diag(4), rescaled = NA)), "`rescaled` must be TRUE or FALSE"),
    # the residual files
    list(quote(tdq_residuals_new(2, file.path(d, "absent"))), "`dir` must be the path of an existing directory"),
    list(quote(tdq_residuals_new(2, c(d, d))), "`dir` must be the path of an existing directory \\(a single string\\)"),
    list(quote(tdq_residuals_new(-1, d)), "`n` must be a single whole number from 1"),
    list(quote(tdq_residuals_add(1:3, scale = 0, dir = d)), "`scale` must be a single finite number greater than 0"),
    list(quote(tdq_residuals_add(c(1, Inf), dir = d)), "`resid` .*finite"),
    list(quote(tdq_residuals_accumulate(list(1:3, 1:2), dir = d)), "`resid` .*differ in length"),
    list(quote(tdq_residuals_accumulate(1:3, dir = d)), "`resid` must be a numeric matrix \\(one column per trial\\)"),
    list(quote(tdq_residuals_accumulate(matrix(1, 3, 2), scale = c(1, 2, 3), dir = d)),
         "`scale` must be one positive number or 2 of them \\(one per trial\\)"),
    list(quote(tdq_residuals_accumulate(matrix(1, 3, 2), dir = d, progress = "yes")), "`progress` must be TRUE, FALSE or NA"),
    list(quote(tdq_meat_file(G, 1, dir = 3)), "`dir` must be the path of an existing directory"),
    list(quote(tdq_residuals_read(2, d, file = "other.tdq")), "`file` must be \"trialresiduals.tdq\" or \"residuals.tdq\""),
    # the fit
    list(quote(tdq_fit(array(1, c(6, 5, 1)), k = 1)), "`trials` must be images with regions to fit"),
    list(quote(tdq_fit(1:9, k = 1)), "`trials` must be a numeric dimx by dimy by T array, .*or one numeric matrix"),
    list(quote(tdq_fit(list(matrix(1, 6, 5), matrix(1, 5, 6)), k = 1)), "`trials` .*differ in shape"),
    list(quote(tdq_fit(two, k = 0)), "`k` must be a single whole number from 1"),
    list(quote(tdq_fit(two)), "`k` must be the number of regions to fit \\(or give `start`\\)"),
    list(quote(tdq_fit(two, k = 2, start = reg1)), "`start` must be a table of 2 regions, as `k` says"),
    list(quote(tdq_fit(two, start = transform(reg1, rho = -2))), "`start` must be regions with a correlation rho"),
    list(quote(tdq_fit(two, k = 1, sandwich = "disk")), "`sandwich` must be one of \"scores\", \"memory\" or \"file\""),
    list(quote(tdq_fit(two, k = 1, weights = -1)), "`weights` .*greater than 0"),
    list(quote(tdq_fit(two, k = 1, weights = matrix(1, 5, 6))), "`weights` must be one positive number or a 6 by 5 matrix"),
    list(quote(tdq_fit(two, k = 1, dir = file.path(d, "absent"))), "`dir` must be the path of an existing directory"),
    list(quote(tdq_start(matrix(1, 3, 3), k = 10)), "`k` must be at most the number of grid points \\(9\\)"),
    list(quote(tdq_synthetic(8, 8, reg1, sd = matrix(1, 8, 7))), "`sd` must be one positive number or a 8 by 8 matrix")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], class = "tdq_error", info = deparse(case[[1]]))
  }
})

test_that("safe coercions are accepted: whole doubles as counts, integers as reals", {
  expect_identical(tdq_model(reg1, 3, 3L), tdq_model(reg1, 3L, 3))
  expect_identical(tdq_model(as.matrix(reg1), 3, 3), tdq_model(c(2L, 2L, 1L, 1L, 0L, 1L), 3, 3))
  data <- matrix(1:9, 3, 3)
  expect_identical(tdq_ssq(reg1, data, 2L), tdq_ssq(reg1, data + 0, matrix(2, 3, 3)))
})
