\docType{import}
\name{reexports}
\alias{reexports}
\alias{tidy}
\alias{glance}
\title{Objects exported from other packages}
\description{
  These objects are imported from other packages and exported again, so
  that \code{tidy(fit)} and \code{glance(fit)} work without attaching
  them; their methods for fits are in \code{\link{tdq_fit-methods}}.
  \describe{
    \item{generics}{\code{\link[generics]{tidy}}, \code{\link[generics]{glance}}}
  }
}
\keyword{internal}
