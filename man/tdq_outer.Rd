\name{tdq_outer}
\alias{tdq_outer}
\alias{tdq_outer_triangular}
\alias{tdq_outer_diagonal}
\title{Outer Products of a Residual Vector}
\description{
  The products \eqn{x_i x_j} of a vector with itself: in full, as the
  distinct products only, or the squares only.
}
\usage{
tdq_outer(x)
tdq_outer_triangular(x)
tdq_outer_diagonal(x)
}
\arguments{
  \item{x}{a numeric vector of finite values, at least one.}
}
\value{
  \code{tdq_outer}: the symmetric \code{n} by \code{n} matrix
  \code{x \%o\% x}, in the layout of the cross-product matrix that
  \code{\link{tdq_meat}} takes; \code{n * n} may not exceed 2147483647
  (\code{n <= 46340}).

  \code{tdq_outer_triangular}: a list with \code{diag}, the \code{n}
  squares, and \code{upper}, the \code{n(n-1)/2} products \eqn{x_i x_j}
  with \eqn{i < j}, row by row of the upper triangle
  (\eqn{x_1x_2, x_1x_3, \dots, x_1x_n, x_2x_3, \dots}).  In R's
  column-major storage that is \code{m[lower.tri(m)]} of the full matrix.

  \code{tdq_outer_diagonal}: the \code{n} squares.
}
\details{
  Every value is one double multiplication, so the results are those of
  R's \code{x * x} and \code{outer(x, x)} to the last bit.
}
\seealso{\code{\link{tdq_meat}}}
\examples{
x <- c(1, 2, 3, 4)
tdq_outer(x)
tdq_outer_triangular(x)
tdq_outer_diagonal(x)
}
