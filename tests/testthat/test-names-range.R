# Parameter vectors read by their names, and inputs that pass the checks
# but leave double range.

test_that("a named theta is read by its names, in any order", {
  th <- tdq_theta(reg2)
  ref <- tdq_model(th, 5, 4)
  shuffled <- th[c(8, 2, 12, 1, 7, 3, 11, 4, 9, 5, 6, 10)]
  expect_identical(tdq_model(shuffled, 5, 4), ref)
  expect_identical(tdq_gradient(shuffled, 5, 4), tdq_gradient(th, 5, 4))
  # The six field names within every record.
  fields <- c(y0 = 1.8, x0 = 2.2, amp = 3, rho = 0.2, sy = 0.9, sx = 1.1,
              x0 = 3.6, y0 = 3.1, sx = 0.8, sy = 1.3, rho = -0.35, amp = 2)
  expect_identical(tdq_model(fields, 5, 4), ref)
  expect_identical(tdq_regions(shuffled), tdq_regions(unname(th)))
  expect_identical(tdq_regions(fields), tdq_regions(unname(th)))
  # Unnamed (and all-empty names) go by position.
  expect_identical(tdq_model(unname(th), 5, 4), ref)
  # A fit takes a named start in any order.
  start <- c(y0 = 12, x0 = 10, sx = 2, sy = 2, rho = 0, amp = 100)
  expect_identical(tdqS4:::as_theta(start, "start")[["x0.1"]], 10)
})

test_that("names that cannot be read are refused, naming the record", {
  th <- tdq_theta(reg2)
  cases <- list(
    list(c(x = 2, y = 2, sx = 1, sy = 1, rho = 0, amp = 1), "record 1 is named x, y, sx, sy, rho, amp"),
    list(c(x0 = 2, x0 = 2, sx = 1, sy = 1, rho = 0, amp = 1), "record 1 is named x0, x0"),
    list(setNames(unname(th), c(names(th)[1:11], "")), 'unexpected or repeated names: ""'),
    list(setNames(unname(th), sub("\\.2$", ".3", names(th))), 'unexpected or repeated names: "x0.3", "y0.3"'),
    list(setNames(unname(th), rep(names(th)[1:6], 2)), 'unexpected or repeated names: "x0.1", "y0.1"'))
  for (cs in cases) {
    expect_error(tdq_model(cs[[1]], 5, 4), cs[[2]], class = "tdq_error")
    expect_error(tdq_regions(cs[[1]]), "`theta` must be a theta vector named as coef\\(\\) names it", class = "tdq_error")
  }
  # A table of regions with a field twice is refused too; columns are
  # otherwise read by name, extra ones ignored.
  m <- cbind(as.matrix(reg1), x0 = 3)
  expect_error(tdq_model(m, 3, 3), "column x0 given twice", class = "tdq_error")
  expect_identical(tdq_model(cbind(id = 7, reg1[6:1]), 3, 3), tdq_model(reg1, 3, 3))
})

test_that("regions and values beyond double range are errors, not NaN or Inf results", {
  reg <- function(...) utils::modifyList(reg1, list(...))
  for (r in list(reg(sx = 1e-155), reg(sy = 1e155), reg(sx = 1e-100, sy = 1e-100), reg(amp = 1e308, sx = 1e-10)))
    expect_error(tdq_model(r, 3, 3), "regions whose spreads, correlation and amplitude stay within double range .*; region 1 has",
                 class = "tdq_error")
  # Proper regions whose sum still overflows at a point.
  two <- rbind(reg(amp = 1e305, sx = 0.01, sy = 0.01), reg(amp = 1e305, sx = 0.01, sy = 0.01))
  expect_error(tdq_model(two, 3, 3), "the model is not finite at 1 of 9 elements \\(first at element 5\\)",
               class = "tdq_error")
  expect_error(tdq_ssq(reg1, matrix(1e200, 3, 3)), "the weighted sum of squares is not finite", class = "tdq_error")
  expect_error(tdq_ssq(reg1, matrix(1, 3, 3), weights = 1e-320), "weighted sum of squares is not finite",
               class = "tdq_error")
  expect_error(tdq_outer(c(1, 1e200)), "the outer product of `x` is not finite at 1 of 4 elements \\(first at element 4\\)", class = "tdq_error")
  expect_error(tdq_outer_triangular(c(1e200, 1)), "the squares of `x` is not finite", class = "tdq_error")
  expect_error(tdq_outer_diagonal(1e155), "the squares of `x` is not finite", class = "tdq_error")
  expect_error(tdq_meat(matrix(1e200, 2, 6), 1, diag(2)), "the middle term is not finite", class = "tdq_error")
  # Small and large but representable values still work.
  expect_true(all(is.finite(tdq_model(reg(sx = 1e-60, sy = 1e-60, x0 = 1e6), 3, 3))))
  x <- c(1e150, 1e-150)
  expect_identical(tdq_outer(x), outer(x, x))
})
