# The library through .C, as its users call it: by name, with R integers for
# the counts and R doubles for the reals.

c_gauss <- function(theta, dimx, dimy) {
  .C("gauss", as.double(theta), as.integer(length(theta)), as.integer(dimx),
     as.integer(dimy), model = double(dimx * dimy), NAOK = TRUE, PACKAGE = "tdqS4")$model
}

test_that("every entry point of the export table resolves by its exact name", {
  names <- c("gauss", "ssqgauss", "fderiv", "outerprod", "outerprodtriangular",
             "outerproddiagonal", "inner_sandwich", "inner_sandwichFile",
             "newResidualFile", "addResidualFile")
  have <- vapply(names, is.loaded, logical(1), PACKAGE = "tdqS4")
  expect_true(all(have[c("gauss", "ssqgauss", "fderiv")]))
  for (nm in names[have]) {
    expect_s3_class(getNativeSymbolInfo(nm, PACKAGE = "tdqS4"), "NativeSymbolInfo")
  }
  # Case matters: these are plain C names.
  expect_false(is.loaded("Gauss", PACKAGE = "tdqS4"))
  expect_false(is.loaded("newresidualfile", PACKAGE = "tdqS4"))
})

test_that("the exported functions are exactly the entry points", {
  so <- getLoadedDLLs()[["tdqS4"]][["path"]]
  nm <- Sys.which("nm")
  skip_if(!nzchar(nm), "nm is not available")
  out <- system2(nm, c("-D", "--defined-only", shQuote(so)), stdout = TRUE)
  fields <- strsplit(trimws(out), "[[:space:]]+")
  funs <- vapply(Filter(function(f) length(f) == 3 && f[2] %in% c("T", "W", "i"), fields),
                 `[`, "", 3)
  funs <- setdiff(funs, c("_init", "_fini"))
  implemented <- c("gauss", "ssqgauss", "fderiv", "outerprod", "outerprodtriangular",
                   "outerproddiagonal", "inner_sandwich", "inner_sandwichFile",
                   "newResidualFile", "addResidualFile")
  implemented <- implemented[vapply(implemented, is.loaded, logical(1), PACKAGE = "tdqS4")]
  expect_setequal(funs, implemented)
})

test_that("loading the library prints nothing and creates no file", {
  dir <- tempfile("tdqS4-load-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  # A fresh R that loads and unloads the bare library.
  rscript <- file.path(R.home("bin"), "Rscript")
  out <- system2(rscript, c("--vanilla", "-e", shQuote(
    sprintf('setwd(%s); so <- %s; x <- dyn.load(so); dyn.unload(so)', deparse(dir),
            deparse(getLoadedDLLs()[["tdqS4"]][["path"]])))), stdout = TRUE, stderr = TRUE)
  expect_identical(out, character(0))
  expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), character(0))
})

test_that("gauss gives the model of one unit region exactly", {
  m <- c_gauss(c(2, 2, 1, 1, 0, 1), 3, 3)
  centre <- 1 / 6.283186
  expect_identical(m[5], centre)
  expect_identical(m[c(2, 4, 6, 8)], rep(centre * exp(-0.5), 4))
  expect_identical(m[c(1, 3, 7, 9)], rep(centre * exp(-1), 4))
})

test_that("gauss lays the grid out as a dimx by dimy matrix", {
  # A narrow region centred on (x, y) = (4, 2) of a 4 by 3 grid peaks in
  # row 4, column 2 of the host's matrix, which is point index 5 + 2.
  m <- matrix(c_gauss(c(4, 2, 0.2, 0.2, 0, 1), 4, 3), 4, 3)
  expect_identical(which(m == max(m), arr.ind = TRUE)[1, ], c(row = 4L, col = 2L))
})

test_that("gauss with integer theta is the caller's fault, caught by as.double", {
  # .C passes an integer vector as int*; the wrapper coerces, and the
  # model is the same as with doubles.
  expect_identical(c_gauss(c(2L, 2L, 1L, 1L, 0L, 1L), 3, 3), c_gauss(c(2, 2, 1, 1, 0, 1), 3, 3))
})

test_that("ssqgauss is zero against its own model and follows argument order", {
  theta <- c(3.1, 2.4, 1.3, 0.9, 0.25, 4, 1.5, 3.5, 0.8, 1.1, -0.3, 2)
  m <- c_gauss(theta, 5, 4)
  w <- seq(0.5, 2, length.out = 20)
  ssq <- function(data, weights, np = length(theta)) {
    .C("ssqgauss", as.double(theta), as.double(data), as.double(weights),
       as.integer(np), 5L, 4L, ssq = double(1), PACKAGE = "tdqS4")$ssq
  }
  expect_identical(ssq(m, w), 0)
  data <- m + seq_len(20) / 10
  expect_equal(ssq(data, w), sum((data - m)^2 / w), tolerance = 1e-14)
  expect_identical(ssq(data, w, np = 0L), Reduce(`+`, (data * data) * (1 / w), accumulate = FALSE))
  expect_true(is.nan(ssq(data, w, np = 5L)))
})

test_that("fderiv returns the n by np gradient, column-major", {
  theta <- c(2, 2, 1, 1, 0, 1)
  g <- .C("fderiv", 9L, 6L, 3L, 3L, as.double(theta), grad = double(54),
          PACKAGE = "tdqS4")$grad
  g <- matrix(g, 9, 6)
  expect_identical(g[5, 3], -0.159154943)
  expect_identical(g[5, 6], 0.159154943)
  # Finite differences of the model agree with every column.
  h <- 1e-6
  for (k in 1:6) {
    up <- theta; up[k] <- up[k] + h
    dn <- theta; dn[k] <- dn[k] - h
    fd <- (c_gauss(up, 3, 3) - c_gauss(dn, 3, 3)) / (2 * h)
    expect_equal(g[, k], fd, tolerance = 1e-6, info = paste("column", k))
  }
  bad <- .C("fderiv", 8L, 6L, 3L, 3L, as.double(theta), grad = double(48),
            PACKAGE = "tdqS4")$grad
  expect_true(all(is.nan(bad)))
})

test_that("NaN in theta reaches the outputs and the call returns quietly", {
  out <- capture.output(m <- c_gauss(c(2, 2, 1, 1, NaN, 1), 3, 3))
  expect_identical(out, character(0))
  expect_true(all(is.nan(m)))
  expect_true(all(is.nan(c_gauss(c(2, 2, 1, 1, 1.5, 1), 3, 3))))
})
