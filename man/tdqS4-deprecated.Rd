\name{tdqS4-deprecated}
\alias{tdqS4-deprecated}
\alias{bread}
\alias{meat}
\title{Deprecated Functions and Arguments of tdqS4}
\description{
  \code{bread} and \code{meat} of earlier versions gave a fit's
  \eqn{B = G^T W^{-1} G} and middle term \eqn{M} under the names of the
  \pkg{sandwich} package's functions, which mean other things there (its
  \code{bread} is \eqn{B^{-1}}).  They still give \eqn{B} and \eqn{M} of
  a fit, with a warning of class \code{"tdq_deprecated"}, and will be
  removed in the next release.  Use \code{\link{tdq_bread}} and
  \code{\link{tdq_meat_matrix}} instead; the \pkg{sandwich} package's
  own \code{bread}, \code{estfun}, \code{sandwich} and \code{vcovCL}
  work on a fit (see \code{\link{tdq_fit-methods}}).
}
\usage{
bread(x, ...)
meat(x, ...)
}
\arguments{
  \item{x}{a fit from \code{\link{tdq_fit}}; any other object goes to the
    \pkg{sandwich} package's function of the same name (so that
    attaching tdqS4 after that package changes nothing for other
    models).}
  \item{...}{passed on for other objects; otherwise ignored.}
}
\value{
  For a fit, the \eqn{n_p} by \eqn{n_p} matrix \code{\link{tdq_bread}}
  or \code{\link{tdq_meat_matrix}} gives.
}
\section{Deprecated arguments}{
  \itemize{
    \item \code{tdq_fit(sandwich = "auto")}: the old name of
      \code{"scores"}, the route it still selects (\code{\link{tdq_fit}}).
    \item \code{tdq_fit_many(seed =)}: no fit draws random numbers, and
      every dataset keeps its own stream without one
      (\code{\link{tdq_fit_many}}).
  }
  Each warns with class \code{"tdq_deprecated"} as the functions above
  do.
}
\keyword{internal}
