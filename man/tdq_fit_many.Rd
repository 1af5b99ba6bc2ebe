\name{tdq_fit_many}
\alias{tdq_fit_many}
\alias{print.tdq_fit_many}
\alias{as.data.frame.tdq_fit_many}
\alias{tidy.tdq_fit_many}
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
             reader = NULL, checkpoint = NULL, refit = FALSE,
             level = 0.95, seed = TRUE, match = NULL)
\method{print}{tdq_fit_many}(x, ...)
\method{as.data.frame}{tdq_fit_many}(x, ...)
\method{tidy}{tdq_fit_many}(x, conf.int = TRUE, conf.level = x$level, ...)
}
\arguments{
  \item{data}{a list of datasets, each what \code{tdq_fit} takes as
    \code{trials} (a \code{dimx} by \code{dimy} by \code{T} array or a
    list of matrices) or the path of a file that holds it (a single
    string); or a character vector of such paths.  Its names name the
    datasets in the results (an unnamed list is numbered).  A file is
    read by the worker that fits it, with \code{reader}; relative paths
    are made absolute first, so that workers in other directories (or on
    other machines that share the file system) read the same file.  A
    file that cannot be read is that dataset's failure, with the reader's
    message; the warnings of a reader that did read it (\code{"only 4 of
    5 trials complete"}) are kept in that dataset's
    \code{status$warnings}, naming the file.  A dataset may also be a
    directory that \code{reader} reads.}
  \item{k}{the number of regions: one number for every dataset, one per
    dataset in the order of \code{data}, or numbers named by datasets
    (for example \code{c(subject07 = 4)}), matched by name as
    \code{per_dataset} is: a dataset that the names leave out gets no
    \code{k} (and needs a \code{start}), and a name that is not a
    dataset's is an error.  \code{NULL} when every dataset gets a
    \code{start}.}
  \item{...}{further arguments of \code{tdq_fit}, the same for every
    dataset (for example \code{weights}, \code{mask}, \code{outliers},
    \code{sandwich}, \code{control}).  Each dataset's points left out
    are its own (its \code{NA}s, outliers and stuck pixels); a slim fit
    keeps them packed and rebuilds its data with \code{NA} there, so
    that \code{residuals()} and \code{plot()} show the same points left
    out.  A dataset whose trials are constant or copies of one another
    gets the error as its failure row.}
  \item{per_dataset}{\code{NULL}, or a list of lists of \code{tdq_fit}
    arguments for single datasets: either one per dataset, in the order
    of \code{data}, or named by the datasets that differ (for example
    \code{list(subject07 = list(start = s7))}).  An element may be
    \code{NULL}.  A dataset's own argument replaces the common one whole:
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
    fits share "residuals.tdq" or "trialresiduals.tdq".  A subdirectory
    that cannot be created or written (a read-only \code{dir}, a file of
    that name) is that dataset's failure, with the path and the cause.}
  \item{reader}{\code{NULL}, or a function of a file's path that returns
    the dataset's trials (an array or a list of matrices), for datasets
    given as files.  \code{NULL} reads \code{.rds} files with
    \code{readRDS}; a file of any other extension then is an error naming
    \code{reader}.  \code{reader = tdqS4::tdq_read_trials} reads NIfTI,
    TIFF and FITS files as well, and the fits keep their world maps.  It travels to every worker once per future, as it
    is: the variables of your session that it uses do not go with it, so
    call other packages' functions as \code{pkg::fun} and give it any
    values it needs in an environment of its own (for example
    \code{local({ skip <- 2; function(path) ... })}).  The study keeps it
    once, as \code{$reader}; its fits and checkpoints do not (see
    \sQuote{Slim fits}).}
  \item{checkpoint}{\code{NULL}, or an existing directory where every
    finished fit is saved as it completes
    (\code{<dataset>.tdqS4-checkpoint.rds}, written under a temporary name
    that holds the host and the process, and then renamed, so that the
    file is always whole).  A later call with the same \code{checkpoint}
    fits only the datasets whose fit is missing there, or failed, or was
    made under another key: the key is a hash of the dataset's trials
    (the array as given, or, for a dataset in a file, the trials that its
    reader returns, read again by the worker on every resume), of the
    arguments of its fit as they are resolved (its own, the common ones
    and its \code{k}) and of the package's version.  So a change to a
    file, to the files of a dataset given as a directory, to the reader,
    to the values in its environment or to a session variable that it
    reads is always seen, and another reader that returns the same trials
    is no change.  The directory may hold the study's data or your own
    files: a study never replaces a file that is not one of its
    checkpoints (one in the way is left as it is, with a warning in
    \code{status$warnings}), and a dataset that is one of the files the
    study would write, or a dataset directory that \code{checkpoint} or
    \code{dir} lies in, is an error.  Checkpoints of earlier versions
    (\code{<dataset>.rds} holding a list of \code{key}, \code{fit} and
    \code{warnings}) are still read: datasets in memory resume from them,
    datasets in files are fitted once again (their key has changed), and
    the new checkpoint goes beside the old file, which is left alone.  A
    study that is interrupted (Ctrl-C, a scheduler's SIGTERM) loses only
    the fits that were running.  While a study runs it holds the lock
    file \code{tdqS4-study.lock} there; another study with the same
    directory is refused.  On starting it removes the temporary files of
    killed writes: those of this host whose process no longer runs, and
    those of other hosts older than its lock.  Distinct from \code{dir},
    which holds residual files.}
  \item{refit}{\code{TRUE} to fit every dataset again, replacing what
    \code{checkpoint} holds.}
  \item{level}{the confidence level of the intervals in the table.}
  \item{match}{\code{NULL}, or a reference table of regions (see
    \code{\link{tdq_match}}): every fit's regions are renumbered to its
    rows, so that region i of the table is the same blob in every
    dataset (its column \code{reference} gives the row each matched).
    Without it, each fit numbers its regions by their heights, and a
    common \code{start} is what keeps the labels alike.}
  \item{seed}{deprecated, and none is needed: the fits draw no random
    numbers.  Each dataset keeps its own parallel-safe (L'Ecuyer-CMRG)
    stream, fixed by its position in \code{data}, through
    \code{future.seed}, whatever the plan, the number of workers or a
    resumed study.  Given, it still fixes those streams as before (a
    whole number leaves the session's stream as it was; \code{TRUE}, the
    default, moves it on by one draw), with a warning of class
    \code{"tdq_deprecated"} (a \code{"tdq_warning"}).}
  \item{x}{a \code{tdq_fit_many} result.}
  \item{conf.int}{\code{FALSE} to leave out \code{conf.low} and
    \code{conf.high}.}
  \item{conf.level}{the level of the intervals \code{tidy} gives; by
    default the study's \code{level}, at which they were computed.
    Another level recomputes them, each dataset's on its own \eqn{T - 1}
    degrees of freedom, as \code{tidy} of its fit does.}
}
\details{
  The datasets are sent in chunks, each one future, so the
  study runs sequentially when no plan is set, on local cores with
  \code{future::plan(future::multisession, workers = 4)}, and on a
  cluster scheduler through a back end built on \pkg{future} (for
  example \pkg{future.batchtools}), without any change to the call.
  For Slurm the package ships a job template,
  \code{system.file("templates", "slurm.tmpl", package = "tdqS4")}, that
  takes the walltime, the memory per CPU and optionally the partition from
  the plan's \code{resources} (the site's article "Studies and clusters"
  shows the whole way from a login node, and what to do after a cancelled
  job).  A worker started for the
  study (not the session itself, on a sequential plan) raises its R heap's
  limit before its first fit to about twelve times the dataset's bytes, so
  that a new worker does not collect garbage after every few of a fit's
  short-lived vectors; its resident memory grows by the garbage this lets
  accumulate (to about 230 MB for datasets of 256 by 256 with 20 trials).
  Each dataset's task holds only its own trials (or its file's path) and
  its own arguments; the arguments common to all go once to each future.
  The datasets are sent in one chunk per worker, or in two where the
  datasets in memory come to more than 16 MB a worker (a worker starts
  only once the chunks ahead of its own have been sent): each future costs a few
  messages, which on local sockets with their default options wait about
  40 ms each for a delayed acknowledgement (set
  \code{options(socketOptions = "no-delay")} before
  \code{future::plan(future::multisession)} where fits are short).  Given
  as files, the datasets are read by the workers, and none waits for
  another's data to be sent.  The library runs single-threaded inside
  each fit: the parallelism is across datasets.

  Results do not depend on the plan or the number of workers: each fit
  is computed by the same code from the same inputs, and random numbers,
  where any are used, come from \pkg{future}'s per-dataset streams.

  Progress is one step per dataset, always signalled through
  \pkg{progressr} and shown in interactive sessions by the handlers
  chosen with \code{progressr::handlers()} (a text bar on the standard
  error where none are chosen).  In a script, wrap the call in
  \code{progressr::with_progress(..., enable = TRUE)} to see it;
  \code{progressr::without_progress()} silences it.  The fits' own
  progress is off unless \code{progress} is given, and is then shown by
  the study's session.

  A fit that stops with an error leaves \code{NULL} in \code{fits} and
  its message in \code{status} and in its rows of the table; its
  warnings (for example an optimiser that did not converge) are kept in
  \code{status$warnings} instead of being raised.  So does a fit whose
  trials carry no noise (near-copies of one image, see
  \code{\link{tdq_fit}}): it has no standard errors, and its dataset
  fails with the reason.  A dataset of one image is fitted with
  model-based standard errors (\code{se_type} \code{"model"}).  A worker
  that dies (killed, out of memory) or a batch job that is cancelled
  costs only the datasets of its chunk: each is a failure whose message
  says so (a resumed study fits them again), and the others are fitted.
  The call returns only once every future has resolved, so that no
  worker is still writing to \code{checkpoint} afterwards.  A local
  worker that died is not replaced: set \code{future::plan()} again
  before the next study.
}
\value{
  A list of class \code{"tdq_fit_many"}:
  \item{fits}{the fits (\code{"tdq_fit"} objects), named as the
    datasets; \code{NULL} for a dataset whose fit failed.  They are
    \emph{slim}: see below.}
  \item{table}{a data frame with one row per dataset, region and
    parameter: \code{dataset}, \code{region}, \code{term} (one of
    \code{x0}, \code{y0}, \code{sx}, \code{sy}, \code{rho}, \code{amp};
    a background's \code{b0}, \code{bx}, \code{by} with \code{region}
    \code{NA}),
    \code{estimate}, \code{std.error}, \code{conf.low},
    \code{conf.high} (on \eqn{t} with the fit's degrees of freedom,
    \eqn{T - 1}, or \eqn{n - p} for one image), \code{se_type}
    (\code{"sandwich"} or \code{"model"}), \code{converged} (the optimiser's verdict; \code{NA} for a failed
    fit) and \code{message} (the optimiser's message, or the error of a
    failed fit).  A failed dataset has rows with \code{NA} numbers, one
    per region and parameter (and background term) where its number of
    regions is known, else one.  The columns from \code{region} to \code{se_type} are those of
    \code{tidy()} of each fit.  \code{as.data.frame()} and \code{tidy()}
    return it.}
  \item{status}{one row per dataset: \code{dataset}, \code{failed},
    \code{converged}, \code{message}, \code{warnings} (a list of the
    warnings each fit gave), \code{resumed} (\code{TRUE} where the fit
    was taken from \code{checkpoint}), \code{seconds} (the time the fit
    took on its worker) and \code{worker} (the host and process that fitted
    it), both \code{NA} for a resumed fit.}
  \item{level, reader, call}{the confidence level, the reader and the
    call.}
  Each fit's own call refits its dataset alone: its \code{trials} are
  taken from the study's \code{data} (\code{data[["name"]]}) and its
  arguments from the expressions given for them in \code{...} and
  \code{per_dataset}, so \code{update()} of a fit works where the
  study's data and arguments are still at hand, as for any model.
  \code{print} says how many datasets were fitted, how many did not
  converge and how many failed, with the datasets and their messages.
}
\section{Slim fits}{
  A study's fits do not carry the four arrays of the grid's size that
  \code{tdq_fit} returns (\code{data}, \code{fitted}, \code{residuals},
  and \code{weights} where they differ from point to point): 98 per cent
  of a fit of 256 by 256 points, and what each worker would otherwise
  send back.  They keep everything else (estimates, covariance, bread,
  meat, the trials' scores for \code{estfun}, optimiser, call) and, in \code{$slim}, the dataset's name, the
  path of its file (for a dataset given as a file) and whether a
  \code{reader} of yours reads it, the scale at which the model was
  computed, the weights where they are the same at every point, and MD5
  hashes of the average image that was fitted and of the weights.  A
  slim fit holds no environment, and no reader (whose environment may
  hold a whole analysis): \code{saveRDS()} of it, and its checkpoint,
  save a few kilobytes.

  \code{coef}, \code{vcov}, \code{confint}, \code{print}, \code{summary},
  \code{tidy}, \code{glance}, \code{logLik} (and \code{AIC},
  \code{BIC}), \code{nobs}, \code{fitted} and \code{predict} need no
  data: the model is computed again from the estimates, bit for bit as
  the fit computed it.  \code{residuals} and \code{plot} need the
  average image: a dataset given as a file is read again, by
  \code{readRDS}, or by the reader given to them as \code{reader}
  (\code{residuals(fit, reader = study$reader)}), or else by the reader
  that the fit's call names, found where the method is called (an error
  says when it is not there); one given in
  memory is evaluated again from the fit's call (\code{data[["name"]]}),
  where the method is called, as \code{update} does.  Either is checked
  against the hash: data that are missing, or differ from those fitted,
  give an error of class \code{"tdq_data_error"} naming the dataset
  (in its field \code{dataset}), never a silent use of other data.
  \code{update} refits the dataset from the study's data (or its file)
  and returns a full fit.  A file that no longer exists is one error
  naming it, from \code{residuals}, \code{plot} and \code{update}
  alike (\code{update(fit, trials = x)} refits from trials you give).
}
\seealso{\code{\link{tdq_fit}}}
\examples{
# Datasets as files, read by the workers, with a checkpoint to resume from:
#   paths <- c(subject01 = "data/s01.rds", subject02 = "data/s02.rds")
#   study <- tdq_fit_many(paths, k = 3, checkpoint = "fits")

data <- lapply(1:3, function(i)
  tdq_synthetic(16, 16, data.frame(x0 = 8, y0 = 8, sx = 2, sy = 2, rho = 0,
                                   amp = 50), trials = 5, seed = i)$trials)
names(data) <- c("a", "b", "c")
# future::plan(future::multisession, workers = 2)   # on two local cores
study <- tdq_fit_many(data, k = 1)
study
head(as.data.frame(study))
}
