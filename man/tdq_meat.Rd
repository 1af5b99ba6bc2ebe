\name{tdq_meat}
\alias{tdq_meat}
\title{The Sandwich Middle Term in Memory}
\description{
  The middle term \eqn{M = G^T V G} of a sandwich covariance estimate, from
  a gradient matrix, per-point weights and a residual cross-product matrix
  held in memory.
}
\usage{
tdq_meat(grad, weights, rcross, rescaled = FALSE)
}
\arguments{
  \item{grad}{the \code{n} by \code{np} gradient matrix \eqn{G}, one row
    per observation (as \code{\link{tdq_gradient}} returns it).}
  \item{weights}{the weights \eqn{w} (variances) of the \code{n}
    observations: positive, one for all or \code{n} of them.}
  \item{rcross}{the \code{n} by \code{n} residual cross-product matrix
    \eqn{K}, for example a sum of \code{\link{tdq_outer}} products.}
  \item{rescaled}{\code{TRUE} to return the rescaled matrix \eqn{V} too.}
}
\details{
  \eqn{V} is \eqn{K} with every element divided by the weights of its two
  observations, \eqn{V_{ji} = K_{ji} / (w_j w_i)}, that is
  \eqn{V = W^{-1} K W^{-1}} with \eqn{W = diag(w)}.  So
  \eqn{M = G^T W^{-1} K W^{-1} G}, the middle term of the sandwich for a
  weighted least-squares fit with weights \eqn{1/w} when \eqn{K} estimates
  the covariance of the data (see \code{\link{tdq_fit}}).

  The whole \code{n} by \code{n} matrix is in memory (and copied on the
  way to the library); \code{n * n} may not exceed 2147483647.  For large
  \code{n} use the residual files and \code{\link{tdq_meat_file}}, which
  gives the same result to the last bit.

  Where the library's arithmetic would leave double range (the weights'
  products \eqn{w_j w_i}, \eqn{V}, or the sums that make \eqn{M}: weights
  beyond about \eqn{10^{150}} or below \eqn{10^{-150}}, for example), the
  gradient, \eqn{K} and the weights are divided by powers of two, which
  is exact, and \eqn{M} is scaled back.  Elsewhere nothing is scaled and
  the result has the bits of the library's call.  A middle term that no
  double can hold (one that overflows, or whose elements that matter fall
  below the normal range) is an error.
}
\value{
  The \code{np} by \code{np} matrix \eqn{M} with the column names of
  \code{grad} as dimnames; with \code{rescaled = TRUE} a list of
  \code{meat} (that matrix) and \code{rescaled} (\eqn{V}, \code{n} by
  \code{n}).  Where the inputs were scaled, \code{rescaled} holds
  \eqn{V 2^p} for the whole number \eqn{p} in its attribute
  \code{"pow2"} (absent otherwise), since \eqn{V} itself may not be
  representable.
}
\seealso{\code{\link{tdq_meat_file}}, \code{\link{tdq_fit}}}
\examples{
r <- data.frame(x0 = 4, y0 = 3, sx = 1.5, sy = 1, rho = 0, amp = 10)
G <- tdq_gradient(r, 8, 6)
set.seed(2)
res <- matrix(rnorm(48 * 5), 48, 5)   # residuals of five trials
K <- tcrossprod(res) / (5 * 4)
M <- tdq_meat(G, weights = 1, rcross = K)
M[1:3, 1:3]
}
