# The .C calls, one per entry point, and nothing else.
#
# These take arguments that have already been checked (the exported
# wrappers and the fit do that once) and only coerce and size: integers as
# as.integer, reals as as.double, every output vector allocated at exactly
# the length the library writes.  The fit calls them many times per
# optimisation, so they do no validation of their own.  The entry points
# that take weights take Inf there (NAOK): the infinite variance of a point
# left out of a fit, on which they add exact zeros (R/mask.R).

c_gauss <- function(theta, dimx, dimy) {
  .C("gauss", as.double(theta), as.integer(length(theta)), as.integer(dimx),
     as.integer(dimy), model = double(dimx * dimy), PACKAGE = "tdqS4")$model
}

c_ssqgauss <- function(theta, data, weights, dimx, dimy) {
  .C("ssqgauss", as.double(theta), as.double(data), as.double(weights),
     as.integer(length(theta)), as.integer(dimx), as.integer(dimy),
     ssq = double(1), NAOK = TRUE, PACKAGE = "tdqS4")$ssq
}

# G as an n by np matrix without a further copy: .C keeps the output
# argument's dim, and the search takes G as it comes (126 MB at 512 by 512
# with 10 regions).
c_fderiv <- function(theta, dimx, dimy) {
  n <- dimx * dimy
  np <- length(theta)
  .C("fderiv", as.integer(n), as.integer(np), as.integer(dimx), as.integer(dimy),
     as.double(theta), grad = matrix(0, n, np), PACKAGE = "tdqS4")$grad
}

c_outerprod <- function(x) {
  n <- length(x)
  .C("outerprod", as.integer(n), as.double(x), outer = double(n * n),
     PACKAGE = "tdqS4")$outer
}

c_outerprodtriangular <- function(x) {
  n <- length(x)
  res <- .C("outerprodtriangular", as.integer(n), as.double(x), diag = double(n),
            upper = double(n * (n - 1) / 2), PACKAGE = "tdqS4")
  res[c("diag", "upper")]
}

c_outerproddiagonal <- function(x) {
  n <- length(x)
  .C("outerproddiagonal", as.integer(n), as.double(x), diag = double(n),
     PACKAGE = "tdqS4")$diag
}

c_inner_sandwich <- function(grad, weights, rcross, n, np) {
  .C("inner_sandwich", as.integer(n), as.integer(np), as.double(grad),
     as.double(weights), rcross = as.double(rcross), meat = double(np * np),
     NAOK = TRUE, PACKAGE = "tdqS4")[c("rcross", "meat")]
}

# The three file entry points work on fixed names in the current working
# directory; their callers (files.R) change into the user's directory.
c_newResidualFile <- function(n) {
  invisible(.C("newResidualFile", as.integer(n), PACKAGE = "tdqS4"))
}

c_addResidualFile <- function(n, scale, resid) {
  invisible(.C("addResidualFile", as.integer(n), as.double(scale), as.double(resid),
               PACKAGE = "tdqS4"))
}

c_inner_sandwichFile <- function(grad, weights, n, np) {
  .C("inner_sandwichFile", as.integer(n), as.integer(np), as.double(grad),
     as.double(weights), meat = double(np * np), NAOK = TRUE, PACKAGE = "tdqS4")$meat
}

# The library's middle term, np * np doubles from either entry point, as
# the np by np matrix named by the gradient's columns.
middle_matrix <- function(meat, grad) {
  nm <- colnames(grad)
  matrix(meat, ncol(grad), ncol(grad), dimnames = list(nm, nm))
}
