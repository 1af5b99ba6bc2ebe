# The region model on a grid: values, weighted sum of squares, gradient.
#
# The grid is dimx by dimy points with 1-based coordinates; the library
# walks it with x fastest, which is exactly R's column-major layout of a
# dimx by dimy matrix: element [x, y] is grid point (x, y).

grid_size <- function(dimx, dimy) {
  dimx <- as_count(dimx, "dimx")
  dimy <- as_count(dimy, "dimy")
  n <- as.double(dimx) * dimy
  if (n > .tdq_int_max)
    tdq_fail(sprintf("`dimx` and `dimy` must give at most %.0f grid points; %d by %d is %.0f",
                     .tdq_int_max, dimx, dimy, n))
  c(dimx = dimx, dimy = dimy)
}

tdq_model <- function(regions, dimx, dimy) {
  theta <- as_theta(regions)
  g <- grid_size(dimx, dimy)
  model <- check_finite_result(c_gauss(theta, g[["dimx"]], g[["dimy"]]), "the model")
  matrix(model, g[["dimx"]], g[["dimy"]])
}

tdq_ssq <- function(regions, data, weights = 1) {
  theta <- as_theta(regions)
  data <- as_real_matrix(data, "data")
  g <- grid_size(nrow(data), ncol(data))
  w <- as_weights(weights, "weights", length(data), dim(data))
  check_finite_result(c_ssqgauss(theta, data, w, g[["dimx"]], g[["dimy"]]), "the weighted sum of squares")
}

tdq_gradient <- function(regions, dimx, dimy) {
  theta <- as_theta(regions)
  g <- grid_size(dimx, dimy)
  n <- g[["dimx"]] * g[["dimy"]]
  check_int_size(as.double(n) * length(theta),
                 sprintf("`dimx`, `dimy` and `regions` give a gradient of %.0f points by %d parameters",
                         n, length(theta)))
  grad <- check_finite_result(c_fderiv(theta, g[["dimx"]], g[["dimy"]]), "the gradient")
  matrix(grad, n, length(theta),
         dimnames = list(NULL, names(theta)))
}
