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
