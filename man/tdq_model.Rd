\name{tdq_model}
\alias{tdq_model}
\alias{tdq_ssq}
\alias{tdq_gradient}
\title{The Region Model on a Grid: Values, Weighted Sum of Squares, Gradient}
\description{
  Evaluate a sum of Gaussian regions at every point of a grid, score it
  against data by a weighted sum of squares, and compute its analytic
  gradient with respect to every parameter.
}
\usage{
tdq_model(regions, dimx, dimy)
tdq_ssq(regions, data, weights = 1)
tdq_gradient(regions, dimx, dimy)
}
\arguments{
  \item{regions}{the regions: a table or a parameter vector, as in
    \code{\link{tdq_theta}}.}
  \item{dimx, dimy}{the grid size along x and y: whole numbers from 1;
    the grid has \code{dimx * dimy} points, at most 2147483647.}
  \item{data}{a numeric \code{dimx} by \code{dimy} matrix of observed
    values (the grid is taken from its shape).}
  \item{weights}{the variance of every grid point: a positive number for
    all points, or a positive \code{dimx} by \code{dimy} matrix.}
}
\details{
  The grid points are \eqn{(x, y)} with \eqn{x = 1, \dots, dimx} and
  \eqn{y = 1, \dots, dimy}.  The model at a point is the sum over regions
  of \eqn{amp / (2 \pi \sqrt{\det\Sigma}) \exp(-Q/2)}, with \eqn{\Sigma}
  the region's covariance matrix and \eqn{Q} the quadratic form of the
  point's offset from the centre.  The model divides by the constant
  6.283186 in place of \eqn{2\pi}.  The gradient carries the same
  constant in its \code{x0} column (as 0.5/3.141593, which is exactly
  1/6.283186) but 0.159154943, a relative \eqn{1.1 \times 10^{-7}}{1.1e-7}
  more, in the other five, so \code{tdq_gradient} agrees with the
  derivatives of \code{tdq_model} to about seven significant digits, not
  to the last bit.

  The weighted sum of squares is \eqn{\sum_p (data_p - model_p)^2 / w_p}.
  Its gradient with respect to the parameters is \eqn{-2 G^T W^{-1} r},
  with \eqn{G} from \code{tdq_gradient} and \eqn{r} the residuals; this
  is what \code{\link{tdq_fit}} minimises.
}
\value{
  \code{tdq_model}: a \code{dimx} by \code{dimy} matrix; element
  \code{[x, y]} is the model at grid point \eqn{(x, y)}.

  \code{tdq_ssq}: a single number.

  \code{tdq_gradient}: an \code{n} by \code{np} matrix (\code{n =
  dimx * dimy} points in the order of the model matrix's elements,
  \code{np} = six per region) whose columns are named like the parameter
  vector: \code{x0.1, y0.1, ..., amp.2, ...}.  \code{n * np} may not exceed
  2147483647.
}
\seealso{\code{\link{tdq_fit}}, \code{\link{tdq_theta}}}
\examples{
r <- data.frame(x0 = 8, y0 = 5, sx = 2, sy = 1.5, rho = 0.4, amp = 30)
m <- tdq_model(r, 16, 10)
image(1:16, 1:10, m)

set.seed(1)
data <- m + matrix(rnorm(160, sd = 0.1), 16, 10)
tdq_ssq(r, data, weights = 0.01)

G <- tdq_gradient(r, 16, 10)
dim(G)
colnames(G)
}
