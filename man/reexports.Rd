\docType{import}
\name{reexports}
\alias{reexports}
\alias{tidy}
\alias{glance}
\alias{augment}
\title{Objects exported from other packages}
\description{
  These objects are imported from other packages and exported again, so
  that \code{tidy(fit)}, \code{glance(fit)} and \code{augment(fit)} work without attaching
  them; their methods for fits are in \code{\link{tdq_fit-methods}}.
  \describe{
    \item{generics}{\code{\link[generics]{tidy}}, \code{\link[generics]{glance}}, \code{\link[generics]{augment}}}
  }
}
\keyword{internal}
