\name{tdq_read_trials}
\alias{tdq_read_trials}
\alias{print.tdq_grid}
\title{Read Trials from NIfTI, TIFF, FITS and RDS Files}
\description{
  Reads repeated images (trials) from the files that neuroimaging,
  microscopy and astronomy keep them in, as the \code{dimx} by
  \code{dimy} by T array of doubles that \code{\link{tdq_fit}}
  takes, with the file's pixel size and map to world coordinates.
}
\usage{
tdq_read_trials(path, format = c("auto", "nifti", "tiff", "fits", "rds"),
                slice = NULL, channel = NULL, hdu = NULL, quiet = FALSE)
\method{print}{tdq_grid}(x, ...)
}
\arguments{
  \item{path}{the path of a file, or of several: their images are the
    trials in order (one exposure or one frame a file), and must share
    one grid.}
  \item{format}{the files' format; \code{"auto"} (the default) goes by
    the name: \file{.nii}, \file{.nii.gz}; \file{.tif}, \file{.tiff};
    \file{.fits}, \file{.fit}, \file{.fts}; \file{.rds}.}
  \item{slice}{the slice to take: of a NIfTI file with several slices
    (from 1), or of an ImageJ hyperstack.}
  \item{channel}{the channel to take: of an ImageJ hyperstack with
    several channels, or of an RGB TIFF (1 red, 2 green, 3 blue).}
  \item{hdu}{the FITS HDU to read: its number (1 the primary) or its
    \code{EXTNAME}; by default the first that holds an image.}
  \item{quiet}{\code{TRUE} to leave out the message that a 4-D NIfTI file
    with one slice was taken as that slice.}
  \item{x}{a grid, the attribute \code{"tdq_grid"} of the trials.}
  \item{...}{ignored.}
}
\details{
  The formats' own R packages read the files (Suggests, asked for when
  a file of their format is read): \pkg{RNifti} for NIfTI-1,
  \pkg{tiff} for TIFF, \pkg{FITSio} for FITS.  Where one is missing, the
  error names it and how to install it.

  Values are doubles: integer pixels as the integers stored, after the
  file's own scaling (NIfTI's \code{scl_slope} and \code{scl_inter}, a
  slope of 0 meaning unscaled; FITS's \code{BSCALE} and \code{BZERO}).
  NaN stands wherever the file holds NaN or, for integer FITS images, its
  \code{BLANK} value (compared with the raw integers, before scaling), so
  that a fit leaves those points out.  TIFF integer pages are read as
  stored (not scaled to 0 to 1), signed ones as signed.

  \describe{
    \item{NIfTI}{x is the voxel index i, y is j; a file of
      x by y by 1 by T is taken as its one slice, with a
      message; several slices need \code{slice}.  The world map is the
      sform, or the qform where the file has no sform (as the field's
      tools take it).}
    \item{TIFF}{one page an image; x runs along a page's columns and y
      down its rows from the top, as Fiji shows them.  An ImageJ
      hyperstack with several channels or slices (its ImageDescription
      says) needs \code{channel} and \code{slice}; an RGB image needs
      \code{channel}.  The pixel size is 1 / the resolution tags, in
      ImageJ's unit (its ImageDescription) or the tags' own.}
    \item{FITS}{x is the NAXIS1 axis and y NAXIS2; a cube's NAXIS3 counts
      the trials.  Tile-compressed images are refused (write them
      uncompressed first).  World coordinates: the linear keywords
      (\code{CRPIXn}, \code{CRVALn}, \code{CDi_j} or \code{PCi_j} with
      \code{CDELTn}), and the TAN projection for \code{RA---TAN},
      \code{DEC--TAN} axes; axes of another projection have no world
      coordinates here.}
  }
}
\section{Where the grid's points lie}{
  Grid points have whole-number centres x = 1, ..., \code{dimx} and
  y = 1, ..., \code{dimy} (see \code{\link{tdq_fit}}).  A region's centre
  \code{x0} is, in each format's own coordinates:
  \tabular{lll}{
    format \tab coordinate of the centre \tab y on the screen \cr
    TIFF (Fiji, ImageJ) \tab \code{x0 - 0.5} (pixel centres at i + 0.5) \tab down \cr
    NIfTI \tab voxel index \code{x0 - 1} \tab up \cr
    FITS \tab pixel coordinate \code{x0} \tab up
  }
  and likewise for \code{y0}.
}
\section{The attribute}{
  The trials carry the attribute \code{"tdq_grid"} (printed by its
  \code{print} method): the format, the file, whether y runs down the
  screen, the pixel size and unit, and the map to world coordinates, or
  why there is none.  \code{\link{tdq_fit}} keeps it in the fit, for
  \code{units = "world"} and for \code{plot}.  Arithmetic on the array
  keeps it (as R keeps attributes of the first operand), but
  \code{[} and \code{aperm()} drop it: a subset of the grid or of its
  axes is another grid.  Taking trials with \code{[, , i]} keeps the
  grid only where you set it back with
  \code{attr(x, "tdq_grid") <- attr(trials, "tdq_grid")}, which is right
  only when x and y are kept whole.  A fit of trials without the
  attribute has no world coordinates: \code{units = "world"} is refused,
  saying so.
}
\value{
  A \code{dimx} by \code{dimy} by T array of doubles with the
  attribute \code{"tdq_grid"}.  An \file{.rds} file holds trials in any
  form \code{tdq_fit} takes (an array, a matrix, a list of matrices).
}
\seealso{
  \code{\link{tdq_fit}}, whose \code{trials} may be such a path, as may
  those of \code{\link{tdq_start}} and \code{\link{tdq_select}}; as the
  \code{reader} of \code{\link{tdq_fit_many}}.
}
\examples{
if (requireNamespace("tiff", quietly = TRUE)) {
  path <- system.file("extdata", "cells.tif", package = "tdqS4")
  trials <- tdq_read_trials(path)
  dim(trials)
  attr(trials, "tdq_grid")
}
}
