# Choosing the number of regions.

three <- data.frame(x0 = c(9, 22, 14), y0 = c(10, 13, 24), sx = c(2, 3, 2.5),
                    sy = c(2.5, 2, 2), rho = c(0.2, -0.3, 0), amp = c(150, 200, 120))

test_that("on correlated noise TIC picks the true 3 regions in at least 4 of 5 datasets", {
  picks <- integer()
  for (seed in 1:5) {
    sim <- tdq_synthetic(dimx = 32, dimy = 32, regions = three, trials = 12, sd = 1, corr = 2,
                         seed = seed)
    sel <- suppressWarnings(tdq_select(sim$trials, k = 1:5, weights = sim$weights, criterion = "TIC",
                                       progress = FALSE))
    picks[seed] <- sel$k
    if (seed == 1) {
      tab <- sel$table
      expect_identical(tab$k, 1:5)
      expect_identical(sel$criterion, "TIC")
      expect_identical(sel$fit, sel$fits[[as.character(sel$k)]])
      expect_identical(sel$k, tab$k[which.min(tab$TIC)])
      # The table's criteria are those of the fits' own logLik.
      f4 <- sel$fits[["4"]]
      expect_equal(tab$AIC[4], AIC(f4))
      expect_equal(tab$BIC[4], BIC(f4))
      expect_equal(tab$logLik[4], as.numeric(logLik(f4)))
      # Each k keeps the better of its two starts: never worse than the
      # peaks of the smoothed image alone.
      for (k in 2:5) {
        alone <- suppressWarnings(tdq_fit(sim$trials, k = k, weights = sim$weights))
        expect_lte(tab$ssq[k], alone$ssq * (1 + 1e-12))
      }
      expect_identical(suppressWarnings(tdq_select(sim$trials, k = 1:5, weights = sim$weights, criterion = "AIC",
                                  progress = FALSE))$k, 5L)
      # The chosen fit's call refits it.
      expect_equal(coef(update(sel$fit)), coef(sel$fit), tolerance = 1e-6)
      pdf(NULL)
      expect_silent(plot(sel))
      expect_silent(plot(sel, which = c("TIC", "AIC", "BIC"), main = "k"))
      dev.off()
      expect_output(print(sel), "Number of regions chosen by TIC \\(\\*\\): ")
    }
  }
  expect_gte(sum(picks == 3L), 4L, label = paste("picks", paste(picks, collapse = ", ")))
})

test_that("k need not be a run: the next fit starts from the last one plus new peaks", {
  two <- three[1:2, ]
  sim <- tdq_synthetic(dimx = 32, dimy = 32, regions = two, trials = 8, sd = 1, corr = 1, seed = 2)
  sel <- suppressWarnings(tdq_select(sim$trials, k = c(3, 1), weights = sim$weights,
                                     progress = FALSE))
  expect_identical(sel$table$k, c(1L, 3L))
  expect_length(coef(sel$fits[["3"]]), 18)
})

test_that("a k that no fit reaches is recorded in the table, not fatal", {
  sim <- tdq_synthetic(dimx = 12, dimy = 12, regions = three[1, ], trials = 3, seed = 1)
  sel <- suppressWarnings(tdq_select(sim$trials, k = c(1, 150), criterion = "TIC", progress = FALSE))
  expect_identical(sel$k, 1L)
  expect_true(is.na(sel$table$TIC[2]))
  # No fit, so no verdict of its optimiser: NA, as in a study's table.
  expect_true(is.na(sel$table$converged[2]))
  expect_null(sel$fits[["150"]])
  expect_match(sel$messages[["150"]][1], "150")
})

test_that("the selection's arguments are checked and named", {
  sim <- tdq_synthetic(dimx = 12, dimy = 12, regions = three[1, ], trials = 3, seed = 1)
  tr <- sim$trials
  cases <- list(
    k = function() tdq_select(tr, k = c(1, 1)),
    k = function() tdq_select(tr, k = 0:2),
    k = function() tdq_select(tr, k = "2"),
    criterion = function() tdq_select(tr, criterion = "DIC"),
    progress = function() tdq_select(tr, progress = "no"),
    trials = function() tdq_select(list(tr[, , 1], tr[1:3, , 1])),
    criterion = function() tdq_select(tr[, , 1], criterion = "TIC"),
    criterion = function() tdq_select(tr[, , 1], criterion = "heldout"),
    weights = function() tdq_select(tr, weights = -1),
    `...` = function() tdq_select(tr, k = 1, start = three[1, ]),
    `...` = function() tdq_select(tr, 1, "TIC", 1, "memory"),
    folds = function() tdq_select(tr, k = 1),
    `...` = function() tdq_select(tr, k = 1, smooth = 2),
    which = function() plot(structure(list(table = data.frame(k = 1, TIC = 0), criterion = "TIC", k = 1L),
                                      class = "tdq_select"), which = "AICc"))
  for (i in seq_along(cases))
    expect_error(cases[[i]](), class = "tdq_error", regexp = sprintf("`%s`", names(cases)[i]),
                 info = names(cases)[i])
})

test_that("tdq_select()'s table says where a k could not be fitted, and why", {
  fit <- tdqS4::tdq_fit
  local_stub("tdq_fit", function(trials, k = NULL, ...) {
    if (identical(k, 2L)) stop("no room for a second region")
    fit(trials, k = k, ...)
  })
  s <- suppressWarnings(tdq_select(sim_two$trials, k = 1:2, weights = sim_two$weights))
  expect_identical(s$table$error, c(NA, "no room for a second region"))
  expect_output(print(s), "k = 2 could not be fitted: no room for a second region", fixed = TRUE)
})

test_that("with sandwich = \"file\" the residual files left in dir are the chosen fit's, and it says so", {
  d <- local_dir()
  sel <- suppressWarnings(tdq_select(sim_two$trials, k = 1:3, weights = sim_two$weights,
                                     sandwich = "file", dir = d, progress = FALSE))
  expect_identical(sel$dir, normalizePath(d))
  expect_setequal(list.files(d), c("residuals.tdq", "trialresiduals.tdq", "tdqS4.lock", "tdqS4.rescaled"))
  f <- sel$fit
  G <- tdq_gradient(coef(f), f$dimx, f$dimy)
  colnames(G) <- names(coef(f))
  expect_identical(tdq_meat_file(G, sim_two$weights, d), tdq_meat_matrix(f))
  # The fit that wrote them is the one the selection chose.
  plain <- suppressWarnings(tdq_select(sim_two$trials, k = 1:3, weights = sim_two$weights,
                                       sandwich = "file", progress = FALSE))
  expect_identical(coef(f), coef(plain$fit))
  expect_identical(sel$table, plain$table)
  expect_match(capture.output(print(sel)), "residual files in '.*' are those of the chosen fit \\(k = ", all = FALSE)
})

test_that("the chosen fit's warnings keep their classes", {
  expect_warning(tdq_select(sim_two$trials, k = 1:2, weights = sim_two$weights, sandwich = "auto",
                            criterion = "AIC", progress = FALSE),
                 "tdq_select\\(\\): the chosen fit \\(k = [0-9]+\\): .*sandwich = \"auto\" is deprecated", class = "tdq_deprecated")
})
