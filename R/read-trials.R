# Trials from the files users keep them in: NIfTI slices (neuroimaging),
# TIFF stacks (microscopy), FITS cubes (astronomy) and R's own .rds.
#
# Every reader hands back the same thing: a dimx by dimy by T array of
# doubles whose x is the axis that the format's own viewers show as
# horizontal (NIfTI's i, a TIFF's columns as Fiji shows them, FITS's
# NAXIS1), counted from 1, with NaN wherever the file holds NaN or its
# blank value, and the attribute "tdq_grid" (see new_tdq_grid()): where
# the file's pixel centres lie in the viewer's and the world's
# coordinates.  Integer pixels become doubles after the file's own scale
# and offset.  The format packages are Suggests: each is asked for only
# when a file of its format is read.

.tdq_formats <- c("auto", "nifti", "tiff", "fits", "rds")

# The format a file's name says: NA where it says none.
format_of_path <- function(path) {
  p <- tolower(path)
  if (grepl("\\.nii(\\.gz)?$", p)) return("nifti")
  if (grepl("\\.tiff?$", p)) return("tiff")
  if (grepl("\\.(fits?|fts)(\\.gz)?$", p)) return("fits")
  if (grepl("\\.rds$", p)) return("rds")
  NA_character_
}

# The package a format's reader needs, asked for by name, with how to
# install it where it is missing.
need_reader_package <- function(pkg, format, debian = NULL) {
  if (requireNamespace(pkg, quietly = TRUE)) return(invisible())
  how <- sprintf("install.packages(\"%s\")", pkg)
  if (!is.null(debian)) how <- sprintf("%s (or Debian's %s)", how, debian)
  tdq_fail(sprintf("tdq_read_trials(): reading %s files needs the R package %s; install it with %s",
                   format, pkg, how))
}

# A single whole number from 1, or NULL.
as_index <- function(x, arg) if (is.null(x)) NULL else as_count(x, arg)

tdq_read_trials <- function(path, format = c("auto", "nifti", "tiff", "fits", "rds"),
                            slice = NULL, channel = NULL, hdu = NULL, quiet = FALSE) {
  if (!is.character(path) || !length(path) || anyNA(path) || any(!nzchar(path)))
    tdq_stop("path", "the paths of one or more image files (a character vector)", path)
  format <- as_choice(format, "format", .tdq_formats)
  slice <- as_index(slice, "slice")
  channel <- as_index(channel, "channel")
  if (!is.null(hdu) && !((is.character(hdu) && length(hdu) == 1L && !is.na(hdu) && nzchar(hdu)) ||
                         (is_real(hdu) && length(hdu) == 1L)))
    tdq_stop("hdu", "NULL (the first image), an HDU's number (1 the primary) or its EXTNAME", hdu)
  if (is_real(hdu)) hdu <- as_count(hdu, "hdu")
  quiet <- as_flag(quiet, "quiet")
  missing <- path[!file.exists(path)]
  if (length(missing)) tdq_stop("path", "the paths of existing files", missing[1L])
  images <- lapply(path, function(p) {
    f <- if (format == "auto") format_of_path(p) else format
    if (is.na(f))
      tdq_stop("format", paste("\"nifti\", \"tiff\", \"fits\" or \"rds\": the file's name",
                               "(.nii, .nii.gz, .tif, .tiff, .fits, .fit, .fts, .rds) does not say"), p)
    switch(f,
           nifti = read_nifti(p, slice, quiet),
           tiff = read_tiff(p, slice, channel),
           fits = read_fits(p, hdu),
           rds = read_rds(p))
  })
  join_images(images, path)
}

# The images of several files, one after another, as the trials in order.
# Their grids must agree: trials of different shapes or maps are not
# repeated images of one scene.
join_images <- function(images, path) {
  if (length(images) == 1L) return(images[[1L]])
  d1 <- dim(images[[1L]])[1:2]
  g1 <- attr(images[[1L]], "tdq_grid")
  for (i in seq_along(images)[-1L]) {
    if (!identical(dim(images[[i]])[1:2], d1))
      tdq_fail(sprintf("tdq_read_trials(): '%s' holds %d by %d images, '%s' %d by %d: trials must share one grid",
                       path[i], dim(images[[i]])[1L], dim(images[[i]])[2L], path[1L], d1[1L], d1[2L]))
    if (!same_grid(attr(images[[i]], "tdq_grid"), g1))
      tdq_fail(sprintf("tdq_read_trials(): '%s' and '%s' place their pixels differently (pixel size, orientation or world map): trials must share one grid",
                       path[i], path[1L]))
  }
  out <- array(unlist(images, use.names = FALSE),
               c(d1, sum(vapply(images, function(a) dim(a)[3L], integer(1)))))
  attr(out, "tdq_grid") <- g1
  out
}

same_grid <- function(a, b) {
  strip <- function(g) if (is.null(g)) NULL else g[setdiff(names(g), "file")]
  isTRUE(all.equal(strip(a), strip(b), tolerance = 1e-12))
}

# An .rds file holds trials in any form tdq_fit() takes; a grid it was
# saved with is kept.
read_rds <- function(path) {
  x <- readRDS(path)
  g <- attr(x, "tdq_grid")
  x <- as_image_stack(x, path)
  if (!is.null(g)) attr(x, "tdq_grid") <- g
  x
}

# Values as a dimx by dimy by T array of doubles: a matrix is one trial,
# a list of matrices the trials.
as_image_stack <- function(x, path) {
  if (is.list(x) && !is.data.frame(x) && length(x) &&
      all(vapply(x, function(m) is_real(m) && is.matrix(m), logical(1))) &&
      all(vapply(x, function(m) identical(dim(m), dim(x[[1L]])), logical(1))))
    x <- array(unlist(x, use.names = FALSE), c(dim(x[[1L]]), length(x)))
  if (is_real(x) && is.matrix(x)) x <- array(x, c(dim(x), 1L))
  if (!is_real(x) || length(dim(x)) != 3L)
    tdq_fail(sprintf("tdq_read_trials(): '%s' holds %s, not images (a dimx by dimy by T array, a matrix or a list of matrices)",
                     path, describe(x)))
  array(as.double(x), dim(x))
}

# tdq_fit(), tdq_start() and tdq_select() take the path of a file (or
# several) where they take trials.
read_if_path <- function(x) if (is.character(x)) tdq_read_trials(x) else x

# ---- the grid's geometry ---------------------------------------------------------

# Where a file puts its pixels, kept with the trials as attribute
# "tdq_grid":
#   format       the file's format;
#   y_down       TRUE where the viewer draws y = 1 at the top (Fiji's rows),
#                FALSE where at the bottom (FITS and NIfTI viewers);
#   pixel_size   the two steps of the grid in `unit` (NULL: unknown);
#   unit         the unit of the pixel size and of the world's lengths;
#   map          NULL, or the map from grid (x, y) to world coordinates:
#                A (m by 2) and b (m), world = b + A (x, y)', named by
#                `axes`, and for a celestial projection `projection`
#                ("TAN") with the reference point `crval` (degrees): then
#                A and b give the tangent plane's coordinates in degrees.
#   refuse       NULL, or why the world map is not available.
new_tdq_grid <- function(format, file, y_down, pixel_size = NULL, unit = NA_character_, map = NULL,
                         refuse = NULL) {
  structure(list(format = format, file = file, y_down = y_down, pixel_size = pixel_size,
                 unit = unit, map = map, refuse = refuse), class = "tdq_grid")
}

print.tdq_grid <- function(x, ...) {
  cat(sprintf("tdqS4 grid from %s (%s): y %s the screen", basename(x$file), x$format,
              if (x$y_down) "down" else "up"))
  if (!is.null(x$pixel_size))
    cat(sprintf("; pixels %s by %s %s", format(x$pixel_size[1L]), format(x$pixel_size[2L]), x$unit))
  cat("\n")
  if (!is.null(x$map)) {
    cat(sprintf("world coordinates (%s)%s\n", paste(x$map$axes, collapse = ", "),
                if (!is.null(x$map$projection)) sprintf(", %s projection", x$map$projection) else ""))
  } else if (!is.null(x$refuse)) {
    cat("no world coordinates:", x$refuse, "\n")
  }
  invisible(x)
}

# ---- NIfTI ------------------------------------------------------------------------

# x, y (one slice), T: the slice is taken from a 4-D file by `slice`, or
# alone where the file has one, with a message that says so.  The values
# come scaled by scl_slope and scl_inter (a slope of 0 meaning unscaled,
# as the format says); the world map is the sform, or the qform where the
# file has no sform, as the field's tools take it.
read_nifti <- function(path, slice, quiet) {
  need_reader_package("RNifti", "NIfTI")
  img <- tryCatch(RNifti::readNifti(path), error = function(e)
    tdq_fail(sprintf("tdq_read_trials(): '%s' is not a NIfTI file RNifti can read: %s", path, conditionMessage(e))))
  d <- dim(img)
  a <- array(as.double(img), d)
  if (length(d) == 2L) a <- array(a, c(d, 1L, 1L))
  if (length(d) == 3L) a <- array(a, c(d, 1L))
  if (length(d) > 4L)
    tdq_fail(sprintf("tdq_read_trials(): '%s' has %d dimensions (%s); trials are x, y, one slice and the trials along the 4th",
                     path, length(d), paste(d, collapse = " by ")))
  d <- dim(a)
  nz <- d[3L]
  if (is.null(slice)) {
    # a 3-D file's third axis is its slices, not its volumes
    three_d <- if (length(dim(img)) == 3L) "; trials belong along the 4th (time) axis" else ""
    if (nz > 1L)
      tdq_fail(sprintf("tdq_read_trials(): '%s' holds %d slices of %d by %d voxels (%d volumes); say which slice to fit with slice = (1 to %d)%s",
                       path, nz, d[1L], d[2L], d[4L], nz, three_d))
    slice <- 1L
    if (length(dim(img)) == 4L && !quiet)
      message(sprintf("tdq_read_trials(): '%s' is %s; taking its one slice, %d trials of %d by %d",
                      basename(path), paste(dim(img), collapse = " by "), d[4L], d[1L], d[2L]))
  } else if (slice > nz) {
    tdq_stop("slice", sprintf("a slice of '%s', from 1 to %d", path, nz), slice)
  }
  out <- a[, , slice, , drop = FALSE]
  dim(out) <- d[c(1L, 2L, 4L)]
  xf <- RNifti::xform(img, useQuaternionFirst = FALSE)
  code <- attr(xf, "code")
  units <- RNifti::pixunits(img)
  unit <- if (length(units) && !is.na(units[1L]) && nzchar(units[1L]) && units[1L] != "Unknown") units[1L] else "mm"
  pd <- RNifti::pixdim(img)
  # Voxel (i, j, k) from 0: grid x = i + 1, y = j + 1, the slice k fixed.
  M <- unclass(xf)[1:3, , drop = FALSE]
  map <- list(A = M[, 1:2, drop = FALSE], b = drop(M[, 4L] + M[, 3L] * (slice - 1L) - M[, 1L] - M[, 2L]),
              axes = c("x", "y", "z"), unit = unit, projection = NULL)
  refuse <- NULL
  if (is.null(code) || code == 0L) {
    map <- NULL
    refuse <- "the file's qform and sform codes are 0 (no world coordinates)"
  }
  attr(out, "tdq_grid") <- new_tdq_grid("nifti", path, y_down = FALSE, pixel_size = pd[1:2], unit = unit,
                                        map = map, refuse = refuse)
  out
}

# ---- TIFF ------------------------------------------------------------------------

# ImageJ's ImageDescription: "key=value" lines.
imagej_fields <- function(desc) {
  if (is.null(desc) || is.na(desc) || !startsWith(desc, "ImageJ=")) return(NULL)
  kv <- strsplit(strsplit(desc, "\n", fixed = TRUE)[[1L]], "=", fixed = TRUE)
  kv <- kv[lengths(kv) >= 2L]
  stats::setNames(vapply(kv, function(p) paste(p[-1L], collapse = "="), ""), vapply(kv, `[`, "", 1L))
}

# One page per image, x its columns (as Fiji shows them) and y its rows
# from the top.  Integer pages are read as the integers they hold (the
# tiff package scales them to 0-1 unless told not to, and reads signed
# ones as unsigned); float pages as they are.  An ImageJ hyperstack of
# several channels or slices is refused unless `channel` and `slice` say
# which to take; an RGB page unless `channel` does.
read_tiff <- function(path, slice, channel) {
  need_reader_package("tiff", "TIFF", "r-cran-tiff")
  info <- tryCatch(tiff::readTIFF(path, all = TRUE, payload = FALSE), error = function(e)
    tdq_fail(sprintf("tdq_read_trials(): '%s' is not a TIFF file the tiff package can read: %s", path, conditionMessage(e))))
  spp <- info$samples.per.pixel[1L]
  float <- identical(info$sample.format[1L], "float")
  pages <- tiff::readTIFF(path, all = TRUE, as.is = !float && spp == 1L)
  bits <- info$bits.per.sample[1L]
  if (spp > 1L) {
    if (is.null(channel))
      tdq_fail(sprintf("tdq_read_trials(): '%s' is a colour (%d samples a pixel) image; say which channel to fit with channel = (1 red, 2 green, 3 blue)",
                       path, spp))
    if (channel > spp) tdq_stop("channel", sprintf("a channel of '%s', from 1 to %d", path, spp), channel)
    # colour pages come scaled to 0-1: back to the integers stored
    pages <- lapply(pages, function(p) round(p[, , channel] * (2^bits - 1)))
  } else if (!float && identical(info$sample.format[1L], "int")) {
    pages <- lapply(pages, function(p) p - ifelse(p >= 2^(bits - 1), 2^bits, 0))
  }
  ij <- imagej_fields(info$description[1L])
  keep <- hyperstack_pages(ij, length(pages), path, slice, if (spp > 1L) NULL else channel)
  pages <- pages[keep]
  out <- array(0, c(info$width[1L], info$length[1L], length(pages)))
  for (i in seq_along(pages)) out[, , i] <- t(pages[[i]])
  attr(out, "tdq_grid") <- tiff_grid(info, ij, path)
  out
}

# The pages to take from an ImageJ stack, whose pages run channel
# fastest, then slice, then frame.
hyperstack_pages <- function(ij, npages, path, slice, channel) {
  count <- function(key) if (!is.null(ij) && key %in% names(ij)) as.integer(ij[[key]]) else 1L
  nc <- count("channels")
  nz <- count("slices")
  if (nc == 1L && nz == 1L) return(seq_len(npages))
  if ((nc > 1L && is.null(channel)) || (nz > 1L && is.null(slice)))
    tdq_fail(sprintf("tdq_read_trials(): '%s' is an ImageJ hyperstack of %d channels, %d slices and %d frames; say which to fit with %s",
                     path, nc, nz, npages %/% (nc * nz),
                     paste(c(if (nc > 1L) sprintf("channel = (1 to %d)", nc),
                             if (nz > 1L) sprintf("slice = (1 to %d)", nz)), collapse = " and ")))
  c1 <- if (is.null(channel)) 1L else channel
  z1 <- if (is.null(slice)) 1L else slice
  if (c1 > nc) tdq_stop("channel", sprintf("a channel of '%s', from 1 to %d", path, nc), channel)
  if (z1 > nz) tdq_stop("slice", sprintf("a slice of '%s', from 1 to %d", path, nz), slice)
  frames <- seq_len(npages %/% (nc * nz)) - 1L
  c1 + nc * ((z1 - 1L) + nz * frames)
}

# Fiji's calibration: a pixel's width is 1 / XResolution in ImageJ's unit
# (its ImageDescription) or in the resolution tag's inch or centimetre;
# the centre of grid point x lies at Fiji's (x - 0.5) pixel widths.
# Many writers give no resolution tags at all: the tiff package then has
# no such columns, and the first page's value is NA.
tiff_grid <- function(info, ij, path) {
  first <- function(name) if (length(info[[name]])) info[[name]][[1L]] else NA
  xr <- as.numeric(first("x.resolution"))
  yr <- as.numeric(first("y.resolution"))
  unit <- if (!is.null(ij) && "unit" %in% names(ij)) ij[["unit"]] else
    switch(as.character(first("resolution.unit")), inch = "inch", cm = "cm", NA_character_)
  if (!is.na(unit) && unit %in% c("micron", "\u00B5m", "um")) unit <- "micron"
  known <- !is.na(unit) && is.finite(xr) && is.finite(yr) && xr > 0 && yr > 0 && unit != "pixel"
  ps <- if (known) c(1 / xr, 1 / yr) else NULL
  map <- if (known) list(A = diag(ps), b = -0.5 * ps, axes = c("x", "y"), unit = unit, projection = NULL)
  new_tdq_grid("tiff", path, y_down = TRUE, pixel_size = ps, unit = if (known) unit else NA_character_,
               map = map, refuse = if (!known) "the file gives no pixel size (resolution tags or an ImageJ unit)")
}

# ---- FITS ------------------------------------------------------------------------

# A header's value by keyword: NULL where it is absent.
fits_value <- function(hdr, key, numeric = TRUE) {
  i <- which(hdr[c(TRUE, FALSE)] == key)
  if (!length(i)) return(NULL)
  v <- hdr[2L * i[1L]]
  if (numeric) as.numeric(v) else trimws(gsub("'", "", v))
}

# The bytes of an HDU's data, padded to the 2880-byte records.
fits_data_bytes <- function(hdr) {
  naxis <- fits_value(hdr, "NAXIS")
  if (is.null(naxis) || naxis == 0) return(0)
  n <- prod(vapply(seq_len(naxis), function(i) fits_value(hdr, paste0("NAXIS", i)), 0))
  pc <- fits_value(hdr, "PCOUNT")
  gc <- fits_value(hdr, "GCOUNT")
  bytes <- abs(fits_value(hdr, "BITPIX")) / 8 * (if (is.null(gc)) 1 else gc) * ((if (is.null(pc)) 0 else pc) + n)
  ceiling(bytes / 2880) * 2880
}

# Past `n` bytes of a connection: an HDU may be larger than memory, so a
# plain file is sought past it and a compressed one (.fits.gz, whose seek
# R cannot trust) read through in blocks.
skip_bytes <- function(con, n) {
  if (n <= 0) return(invisible())
  if (identical(summary(con)$class, "file")) return(invisible(seek(con, seek(con) + n)))
  while (n > 0) {
    m <- min(n, 2^24)
    readBin(con, "raw", m)
    n <- n - m
  }
  invisible()
}

# The HDU asked for (a number from 1, the primary, or an EXTNAME), or the
# first that holds an image; its values read as the raw numbers stored,
# so that BLANK is compared with the integers before BZERO and BSCALE are
# applied (FITSio applies them first and leaves BLANK as it is).
read_fits <- function(path, hdu) {
  need_reader_package("FITSio", "FITS")
  # gzip's magic number: .fits.gz streams through gzfile()
  magic <- readBin(path, "raw", 2L)
  con <- if (identical(magic, as.raw(c(0x1f, 0x8b)))) gzfile(path, "rb") else file(path, "rb")
  on.exit(close(con))
  i <- 0L
  repeat {
    i <- i + 1L
    header <- tryCatch(FITSio::readFITSheader(con), error = function(e) NULL)
    if (is.null(header) || !length(header)) {
      what <- if (is.null(hdu)) "holds no image" else sprintf("has no HDU %s", format(hdu))
      tdq_fail(sprintf("tdq_read_trials(): '%s' %s", path, what))
    }
    hdr <- FITSio::parseHdr(header)
    naxis <- fits_value(hdr, "NAXIS")
    xt <- fits_value(hdr, "XTENSION", FALSE)
    is_image <- !is.null(naxis) && naxis >= 2 && (is.null(xt) || toupper(xt) == "IMAGE")
    tiled <- isTRUE(toupper(fits_value(hdr, "ZIMAGE", FALSE)) == "T")
    name <- fits_value(hdr, "EXTNAME", FALSE)
    wanted <- if (is.null(hdu)) is_image || tiled else
      if (is.character(hdu)) identical(toupper(name), toupper(hdu)) else i == hdu
    if (wanted) break
    skip_bytes(con, fits_data_bytes(hdr))
  }
  if (tiled)
    tdq_fail(sprintf("tdq_read_trials(): HDU %d of '%s' is a tile-compressed image; write it uncompressed first (for example with funpack or astropy)",
                     i, path))
  if (!is_image)
    tdq_fail(sprintf("tdq_read_trials(): HDU %d of '%s' holds no image (NAXIS %s%s)", i, path,
                     format(naxis), if (!is.null(xt)) sprintf(", XTENSION %s", xt) else ""))
  bitpix <- fits_value(hdr, "BITPIX")
  if (!(bitpix %in% c(8, 16, 32, -32, -64)))
    tdq_fail(sprintf("tdq_read_trials(): HDU %d of '%s' has BITPIX %g; the reader takes 8, 16, 32, -32 and -64",
                     i, path, bitpix))
  raw_hdr <- hdr
  drop <- which(hdr[c(TRUE, FALSE)] %in% c("BSCALE", "BZERO"))
  if (length(drop)) raw_hdr <- hdr[-c(2L * drop - 1L, 2L * drop)]
  v <- FITSio::readFITSarray(con, raw_hdr)$imDat
  d <- dim(v)
  if (length(d) > 3L) {
    if (any(d[-(1:3)] != 1L))
      tdq_fail(sprintf("tdq_read_trials(): HDU %d of '%s' is %s; trials are NAXIS1 by NAXIS2 by the trials",
                       i, path, paste(d, collapse = " by ")))
    d <- d[1:3]
  }
  if (length(d) == 2L) d <- c(d, 1L)
  blank <- fits_value(hdr, "BLANK")
  v <- as.double(v)
  if (bitpix > 0 && !is.null(blank)) v[v == blank] <- NaN
  bscale <- fits_value(hdr, "BSCALE")
  bzero <- fits_value(hdr, "BZERO")
  if (!is.null(bscale) && bscale != 1) v <- v * bscale
  if (!is.null(bzero) && bzero != 0) v <- v + bzero
  out <- array(v, d)
  attr(out, "tdq_grid") <- fits_grid(hdr, path)
  out
}

# FITS's pixel coordinates are the grid's: the centre of the first pixel
# is (1, 1).  The linear part is CD, or PC scaled by CDELT; the axes'
# CTYPE says whether a projection follows.
fits_grid <- function(hdr, path) {
  num <- function(key, default) {
    v <- fits_value(hdr, key)
    if (is.null(v)) default else v
  }
  ctype <- vapply(1:2, function(j) {
    v <- fits_value(hdr, paste0("CTYPE", j), FALSE)
    if (is.null(v)) "" else toupper(v)
  }, "")
  has_cd <- any(vapply(c("CD1_1", "CD1_2", "CD2_1", "CD2_2"), function(k) !is.null(fits_value(hdr, k)), TRUE))
  A <- if (has_cd) {
    matrix(c(num("CD1_1", 0), num("CD2_1", 0), num("CD1_2", 0), num("CD2_2", 0)), 2L)
  } else {
    pc <- matrix(c(num("PC1_1", 1), num("PC2_1", 0), num("PC1_2", 0), num("PC2_2", 1)), 2L)
    diag(c(num("CDELT1", 1), num("CDELT2", 1))) %*% pc
  }
  crpix <- c(num("CRPIX1", 0), num("CRPIX2", 0))
  crval <- c(num("CRVAL1", 0), num("CRVAL2", 0))
  cunit <- vapply(1:2, function(j) {
    v <- fits_value(hdr, paste0("CUNIT", j), FALSE)
    if (is.null(v)) "" else v
  }, "")
  proj <- unique(substring(ctype[nchar(ctype) == 8L & substr(ctype, 5, 5) == "-"], 6, 8))
  has_wcs <- any(nzchar(ctype)) || has_cd
  if (!has_wcs)
    return(new_tdq_grid("fits", path, y_down = FALSE,
                        refuse = "the HDU has no world coordinate keywords (CTYPEn, CDi_j, CDELTn)"))
  if (length(proj)) {
    if (!identical(proj, "TAN"))
      return(new_tdq_grid("fits", path, y_down = FALSE,
                          refuse = sprintf("its axes use the %s projection (%s); world coordinates are mapped for TAN and linear axes",
                                           paste(proj, collapse = ", "), paste(ctype, collapse = ", "))))
    map <- list(A = A, b = -drop(A %*% crpix), axes = c("ra", "dec"), unit = "deg", projection = "TAN",
                crval = crval)
    # the pixel size on the sky at the reference point, in arcseconds
    return(new_tdq_grid("fits", path, y_down = FALSE, pixel_size = sqrt(colSums(A^2)) * 3600,
                        unit = "arcsec", map = map))
  }
  unit <- if (nzchar(cunit[1L])) cunit[1L] else NA_character_
  axes <- tolower(ctype)
  if (!all(nzchar(axes)) || anyDuplicated(axes)) axes <- c("x", "y")
  map <- list(A = A, b = crval - drop(A %*% crpix), axes = axes, unit = unit, projection = NULL)
  new_tdq_grid("fits", path, y_down = FALSE, pixel_size = sqrt(colSums(A^2)), unit = unit, map = map)
}
