\name{tdq_fit_many}
\alias{tdq_fit_many}
\alias{print.tdq_fit_many}
\alias{as.data.frame.tdq_fit_many}
\title{Fit Many Datasets: a Whole Study on Any Future Back End}
\description{
  Fits \code{\link{tdq_fit}} to every dataset of a study, in parallel on
  whatever back end \code{future::plan()} has set, with progress through
  \pkg{progressr}, and gathers one tidy table of estimates and standard
  errors.  A dataset that fails does not stop the others: its error is
  recorded in its rows.
}
\usage{
tdq_fit_many(data, k = NULL, ..., per_dataset = NULL, dir = NULL,
             level = 0.95, seed = TRUE)
\method{print}{tdq_fit_many}(x, ...)
\method{as.data.frame}{tdq_fit_many}(x, ...)
}
\arguments{
  \item{data}{a list of datasets, each what \code{tdq_fit} takes as
    \code{trials} (a \code{dimx} by \code{dimy} by \code{T} array or a
    list of matrices).  Its names name the datasets in the results (an
    unnamed list is numbered).}
  \item{k}{the number of regions: one number for every dataset, or one
    per dataset; \code{NULL} when every dataset gets a \code{start}.}
  \item{...}{further arguments of \code{tdq_fit}, the same for every
    dataset (for example \code{weights}, \code{sandwich}, \code{control}).}
  \item{per_dataset}{\code{NULL}, or a list with one element per dataset
    (in the order of \code{data}, or named as \code{data} is), each
    \code{NULL} or a list of \code{tdq_fit} arguments for that dataset
    alone.  A dataset's own argument replaces the common one whole:
    \code{control = list(iter.max = 50)} given for one dataset replaces
    the common \code{control} list, it is not merged into it.  Arguments
    that are themselves lists or data frames (\code{control},
    \code{start}) are therefore never ambiguous.}
  \item{dir}{an existing directory for the residual files of the fits
    with \code{sandwich = "file"}: each such dataset gets a subdirectory
    named after it (characters other than letters, digits, \code{.},
    \code{-} and \code{_} become \code{_}), and the files are kept.
    Without \code{dir}, each file-backed fit uses a directory of its own
    under its worker's \code{tempdir()} and removes it.  Either way no two
    fits share "residuals.tdq" or "trialresiduals.tdq".}
  \item{level}{the confidence level of the intervals in the table.}
  \item{seed}{passed to \code{future.apply::future_lapply} as
    \code{future.seed}: \code{TRUE} gives every dataset its own
    parallel-safe random stream derived from the session's seed (which
    moves the session's stream on by one draw), a whole number fixes
    them.  The fits draw no random numbers today; the streams make any
    that a future version draws independent of the plan.}
  \item{x}{a \code{tdq_fit_many} result.}
}
\details{
  Each dataset is one task of \code{future.apply::future_lapply}, so the
  study runs sequentially when no plan is set, on local cores with
  \code{future::plan(future::multisession, workers = 4)}, and on a
  cluster scheduler through a back end built on \pkg{future} (for
  example \pkg{future.batchtools}), without any change to the call.
  Only a dataset's own trials and arguments travel to its worker.  The
  library runs single-threaded inside each fit: the parallelism is
  across datasets.

  Results do not depend on the plan or the number of workers: each fit
  is computed by the same code from the same inputs, and random numbers,
  where any are used, come from \pkg{future}'s per-dataset streams.

  Progress is one step per dataset, reported through \pkg{progressr}:
  wrap the call in \code{progressr::with_progress()}, or call
  \code{progressr::handlers(global = TRUE)} once, to see it.  The fits'
  own progress bars are off unless \code{progress} is given.

  A fit that stops with an error leaves \code{NULL} in \code{fits} and
  its message in \code{status} and in its rows of the table; its
  warnings (for example an optimiser that did not converge) are kept in
  \code{status$warnings} instead of being raised.
}
\value{
  A list of class \code{"tdq_fit_many"}:
  \item{fits}{the fits (\code{"tdq_fit"} objects), named as the
    datasets; \code{NULL} for a dataset whose fit failed.}
  \item{table}{a data frame with one row per dataset, region and
    parameter: \code{dataset}, \code{region}, \code{term} (one of
    \code{x0}, \code{y0}, \code{sx}, \code{sy}, \code{rho}, \code{amp}),
    \code{estimate}, \code{std.error}, \code{conf.low},
    \code{conf.high} (on \eqn{t} with \eqn{T - 1} degrees of freedom),
    \code{converged} (the optimiser's verdict; \code{NA} for a failed
    fit) and \code{message} (the optimiser's message, or the error of a
    failed fit).  A failed dataset has rows with \code{NA} numbers, one
    per region and parameter where its number of regions is known, else
    one.  \code{as.data.frame()} returns it.}
  \item{status}{one row per dataset: \code{dataset}, \code{failed},
    \code{converged}, \code{message}, and \code{warnings} (a list of the
    warnings each fit gave).}
  \item{level, call}{the confidence level and the call.}
  \code{print} says how many datasets were fitted, how many did not
  converge and how many failed, with the datasets and their messages.
}
\seealso{\code{\link{tdq_fit}}}
\examples{
data <- lapply(1:3, function(i)
  tdq_synthetic(16, 16, data.frame(x0 = 8, y0 = 8, sx = 2, sy = 2, rho = 0,
                                   amp = 50), trials = 5, seed = i)$trials)
names(data) <- c("a", "b", "c")
# future::plan(future::multisession, workers = 2)   # on two local cores
study <- tdq_fit_many(data, k = 1)
study
head(as.data.frame(study))
}
