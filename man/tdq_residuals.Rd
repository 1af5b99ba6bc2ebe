\name{tdq_residuals}
\alias{tdq_residuals}
\alias{tdq_residuals_new}
\alias{tdq_residuals_add}
\alias{tdq_residuals_done}
\alias{tdq_residuals_accumulate}
\alias{tdq_residuals_read}
\alias{tdq_meat_file}
\title{Residual Cross-Products in Files, and the Sandwich Middle Term from Them}
\description{
  For large grids the \code{n} by \code{n} matrix of residual
  cross-products is too big for memory.  These functions keep it in two
  files in a directory that you name, add the outer products of residual
  vectors to it, and form the sandwich middle term from it holding only
  a few of its columns at a time in memory (at most 32, and at most
  16 MiB).
}
\usage{
tdq_residuals_new(n, dir)
tdq_residuals_add(resid, scale = 1, dir)
tdq_residuals_done(dir)
tdq_residuals_accumulate(resid, scale = 1, dir, progress = NA)
tdq_meat_file(grad, weights, dir)
tdq_residuals_read(n, dir, file = c("trialresiduals.tdq", "residuals.tdq"))
}
\arguments{
  \item{n}{the number of observations (grid points): the matrix is
    \code{n} by \code{n}.}
  \item{dir}{an existing directory for the files.}
  \item{resid}{for \code{tdq_residuals_add}, one residual vector of
    \code{n} values.  For \code{tdq_residuals_accumulate}, the residuals
    of all trials: an \code{n} by \code{T} matrix (a column per trial), a
    \code{dimx} by \code{dimy} by \code{T} array, or a list of \code{T}
    vectors or matrices of \code{n} values each.}
  \item{scale}{the scale \eqn{s} of a trial: its outer product is added
    divided by \eqn{s^2}.  Positive; for \code{tdq_residuals_accumulate}
    one for all trials or one per trial.}
  \item{progress}{\code{TRUE} shows progress, one step a trial,
    \code{FALSE} never; \code{NA} (the default) only for long runs (more
    than about 2 GB through the files) in interactive sessions; through
    \pkg{progressr}, as for \code{\link{tdq_fit}}.}
  \item{grad, weights}{the gradient matrix and the weights, as in
    \code{\link{tdq_meat}}.}
  \item{file}{which file to read.}
}
\details{
  The files are \file{residuals.tdq} and \file{trialresiduals.tdq}; each
  holds an \code{n} by \code{n} matrix as \code{8 n^2} bytes of
  little-endian doubles, column by column, with no header.  Their names
  are fixed: two workflows that run at the same time need two
  directories.  The functions change into \code{dir} for the library's
  calls and always change back, also on an error.

  \describe{
    \item{\code{tdq_residuals_new}}{writes \file{residuals.tdq} as the
      zero matrix, and marks the sum as unfinished (see below).}
    \item{\code{tdq_residuals_add}}{reads \file{residuals.tdq} and writes
      \file{trialresiduals.tdq} as \file{residuals.tdq} plus
      \eqn{r r^T / s^2}.  It does not change \file{residuals.tdq}: two
      calls in a row do not add up.}
    \item{\code{tdq_residuals_done}}{says that a sum made by hand with
      \code{tdq_residuals_new} and \code{tdq_residuals_add} is complete:
      it removes the marker, after which \code{tdq_meat_file} takes
      \file{trialresiduals.tdq}.  It needs that file to exist.}
    \item{\code{tdq_residuals_accumulate}}{starts \file{residuals.tdq}
      from zero and adds every trial, moving \file{trialresiduals.tdq}
      onto \file{residuals.tdq} between trials.  Afterwards
      \file{trialresiduals.tdq} holds
      \eqn{K = \sum_t r_t r_t^T / s_t^2}, and \file{residuals.tdq} the
      sum without the last trial.  The arithmetic is the same as when the
      sum is formed in memory: \code{(1 / (s * s)) * (r \%o\% r) + K},
      trial after trial.}
    \item{\code{tdq_meat_file}}{forms \eqn{M = G^T V G} from
      \file{trialresiduals.tdq} exactly as \code{\link{tdq_meat}} does
      from memory, and rewrites the file as \eqn{V}, the matrix divided
      by \eqn{w_j w_i}.  A second call on the same file would divide
      again: accumulate the residuals anew first.  Where the weights'
      products or the gradient would leave double range it works on
      them divided by powers of two, as \code{\link{tdq_meat}} does, and
      the file then holds \eqn{V 2^p}, with \eqn{p} the attribute
      \code{"file_pow2"} of the result (absent when the file holds
      \eqn{V}).}
    \item{\code{tdq_residuals_read}}{reads a file back into an R matrix
      (for small \code{n}: it is all in memory).}
  }

  The library reports nothing when a file is missing, short or stale.
  These functions check, and stop with an error that names the file:
  \itemize{
    \item a file read must hold exactly \eqn{8 n^2} bytes (a longer one
      was written for another \code{n});
    \item before anything is written the free space is checked:
      \eqn{8 n^2} bytes a file, \eqn{16 n^2} for an accumulation;
    \item a file about to be written is removed (or, through a symbolic
      link, emptied) first, so that its full size afterwards proves the
      write; one that cannot be written is refused before the call, and
      one left short is removed;
    \item \file{trialresiduals.tdq} and \file{residuals.tdq} being one
      file (a link) is refused;
    \item an interrupted or failed accumulation removes both files;
    \item a sum that is not complete is marked by the file
      \file{tdqS4.unfinished} in \code{dir}: \code{tdq_residuals_accumulate}
      (and the file route of \code{\link{tdq_fit}}) writes it before the
      first trial and removes it only after the last, and
      \code{tdq_meat_file} writes it while it rewrites the file.  A process
      killed in between (by \code{timeout}, a batch scheduler's
      \code{SIGTERM}, or \code{SIGKILL}, which no handler sees) leaves it
      behind, and \code{tdq_meat_file} then refuses the directory with an
      error that says so: the files hold
      part of a sum at most.  By hand, \code{tdq_residuals_new} writes the
      marker and \code{tdq_residuals_done} removes it;
    \item a middle term with NaN or Inf (an unreadable file, or one
      holding such values) is an error.
  }
  Each function holds an advisory lock on \code{dir} (the file
  \file{tdqS4.lock} there) while it works, and \code{\link{tdq_fit}}
  holds it for its whole file route: another R process that uses the same
  directory meanwhile gets an error naming it.  If the session's working
  directory has been deleted meanwhile, the session ends up in the home
  directory, with a warning.
}
\value{
  \code{tdq_residuals_new}, \code{tdq_residuals_add},
  \code{tdq_residuals_accumulate}: the path of the file written,
  invisibly; \code{tdq_residuals_done}: the path of the complete sum,
  \file{trialresiduals.tdq}, invisibly.  \code{tdq_meat_file}: the \code{np} by \code{np} middle
  term.  \code{tdq_residuals_read}: an \code{n} by \code{n} matrix.
}
\seealso{\code{\link{tdq_meat}}, \code{\link{tdq_fit}} (which uses these
  files with \code{sandwich = "file"})}
\examples{
dir <- file.path(tempdir(), "tdqS4-example")
dir.create(dir, showWarnings = FALSE)

r <- data.frame(x0 = 4, y0 = 3, sx = 1.5, sy = 1, rho = 0, amp = 10)
G <- tdq_gradient(r, 8, 6)
set.seed(2)
res <- matrix(rnorm(48 * 5), 48, 5)   # residuals of five trials

# K = sum of r r' / (5 * 4), built on disk, then the middle term
tdq_residuals_accumulate(res, scale = sqrt(5 * 4), dir = dir)
M <- tdq_meat_file(G, weights = 1, dir = dir)

# the same by hand, one trial at a time
tdq_residuals_new(48, dir)
for (t in 1:5) {
  tdq_residuals_add(res[, t], scale = sqrt(5 * 4), dir = dir)
  file.copy(file.path(dir, "trialresiduals.tdq"),
            file.path(dir, "residuals.tdq"), overwrite = TRUE)
}
tdq_residuals_done(dir)   # the sum is complete: tdq_meat_file() takes it
K <- tdq_residuals_read(48, dir)
identical(tdq_meat(G, 1, K), M)

unlink(dir, recursive = TRUE)
}
