# Trials from files written by each field's own tools (tifffile, nibabel,
# astropy), against the values those tools read back from them.

# The Python that has the three writers: Debian's serve /usr/bin/python3;
# a python3 earlier on PATH may lack them.
image_python <- function() {
  for (py in unique(c("/usr/bin/python3", Sys.which("python3")))) {
    if (!nzchar(py) || !file.exists(py)) next
    ok <- suppressWarnings(system2(py, c("-c", shQuote("import numpy, tifffile, nibabel, astropy")),
                                   stdout = FALSE, stderr = FALSE))
    if (identical(ok, 0L)) return(py)
  }
  NULL
}

# The cases, written once for this file.
case_dir <- local({
  dir <- NULL
  function() {
    if (!is.null(dir)) return(dir)
    py <- image_python()
    if (is.null(py)) skip("no Python with numpy, tifffile, nibabel and astropy (Debian's python3-tifffile, python3-nibabel, python3-astropy)")
    d <- tempfile("tdqS4-images-")
    status <- system2(py, c(shQuote(test_path("write-image-cases.py")), shQuote(d)))
    if (!identical(status, 0L)) stop("write-image-cases.py failed")
    dir <<- d
    d
  }
})

case <- function(file) file.path(case_dir(), file)

# What the writer's own tool reads back: the values and the facts.
case_values <- function(name) {
  facts <- case_facts(name)
  d <- facts$dim
  array(readBin(case(paste0(name, ".f64")), "double", prod(d), 8L, endian = "little"), d)
}
case_facts <- function(name) {
  lines <- strsplit(readLines(case(paste0(name, ".txt"))), " ", fixed = TRUE)
  stats::setNames(lapply(lines, function(l) as.numeric(l[-1L])), vapply(lines, `[`, "", 1L))
}

values_of <- function(a) array(as.vector(a), dim(a))

test_that("each format's integers, NaN, scale and offset read as the writer's tool reads them", {
  skip_if_not_installed("tiff")
  skip_if_not_installed("RNifti")
  skip_if_not_installed("FITSio")
  cases <- list(
    list("tiff_u16", "tiff_u16.tif"),                  # uint16, an ImageJ stack
    list("tiff_f32", "tiff_f32.tif"),                  # float32 with NaN
    list("tiff_i16", "tiff_i16.tif"),                  # signed int16
    list("tiff_hyper_z2_c1", "tiff_hyper.tif", slice = 2, channel = 1),
    list("nifti_i16", "nifti_i16.nii.gz"),             # int16, scl_slope and scl_inter
    list("nifti_f32", "nifti_f32.nii"),                # float32 with NaN
    list("nifti_slices_2", "nifti_slices.nii.gz", slice = 2),
    list("fits_i16", "fits_i16.fits"),                 # int16, BSCALE, BZERO and BLANK
    list("fits_u16", "fits_u16.fits"),                 # uint16 as BZERO 32768
    list("fits_ext", "fits_ext.fits"),                 # the first image, after an empty primary
    list("fits_ext_err", "fits_ext.fits", hdu = "ERR"),
    list("fits_ext_err", "fits_ext.fits", hdu = 3))
  for (cs in cases) {
    a <- suppressMessages(do.call(tdq_read_trials, c(list(case(cs[[2L]])), cs[-(1:2)])))
    expect_identical(values_of(a), case_values(cs[[1L]]), label = cs[[2L]])
    expect_s3_class(attr(a, "tdq_grid"), "tdq_grid")
  }
  # a NaN that the file holds stays NaN (not NA, not 0); so does BLANK
  expect_true(is.nan(tdq_read_trials(case("tiff_f32.tif"))[4, 3, 2]))
  expect_true(is.nan(tdq_read_trials(case("fits_i16.fits"))[4, 3, 2]))
  # a gzipped FITS file: its HDUs walked through the stream
  gz <- tempfile(fileext = ".fits.gz")
  con <- gzfile(gz, "wb")
  writeBin(readBin(case("fits_ext.fits"), "raw", file.size(case("fits_ext.fits"))), con)
  close(con)
  expect_identical(values_of(tdq_read_trials(gz, hdu = "ERR")), case_values("fits_ext_err"))
  # a vector of paths: one image a file, the trials in order
  one <- tdq_read_trials(case(sprintf("tiff_one_%d.tif", 1:3)))
  expect_identical(values_of(one), case_values("tiff_u16"))
  expect_identical(attr(one, "tdq_grid")$y_down, TRUE)
})

test_that("a 4-D slice says what it took; what cannot be fitted as it stands is refused, naming the choice", {
  skip_if_not_installed("tiff")
  skip_if_not_installed("RNifti")
  skip_if_not_installed("FITSio")
  expect_message(tdq_read_trials(case("nifti_i16.nii.gz")), "7 by 5 by 1 by 3; taking its one slice, 3 trials")
  expect_silent(tdq_read_trials(case("nifti_i16.nii.gz"), quiet = TRUE))
  refused <- list(
    list(case("nifti_slices.nii.gz"), "2 slices .* slice = \\(1 to 2\\)"),
    list(case("tiff_rgb.tif"), "colour .* channel = \\(1 red, 2 green, 3 blue\\)"),
    list(case("tiff_hyper.tif"), "hyperstack of 2 channels, 3 slices and 2 frames; .*channel = \\(1 to 2\\) and slice = \\(1 to 3\\)"),
    list(case("fits_tiled.fits"), "tile-compressed"),
    list(c(case("tiff_u16.tif"), case("tiff_i16.tif")), "trials must share one grid"))
  for (r in refused) expect_error(tdq_read_trials(r[[1L]]), r[[2L]], class = "tdq_error")
  expect_error(tdq_read_trials(case("fits_ext.fits"), hdu = 1), "HDU 1 .* holds no image", class = "tdq_error")
  expect_error(tdq_read_trials(case("fits_ext.fits"), hdu = 9), "has no HDU 9", class = "tdq_error")
  expect_error(tdq_read_trials(case("nifti_slices.nii.gz"), slice = 3), "`slice` must be a slice", class = "tdq_error")
  rgb <- tdq_read_trials(case("tiff_rgb.tif"), channel = 2)
  expect_identical(dim(rgb), c(7L, 5L, 1L))
  expect_true(all(rgb == round(rgb)) && max(rgb) <= 255)
})

test_that("the arguments are checked and a file's format comes from its name", {
  f <- tempfile(fileext = ".png")
  file.create(f)
  bad <- list(list(path = 1), list(path = character()), list(path = NA_character_),
              list(path = f, format = "png"), list(path = f, slice = 0), list(path = f, hdu = TRUE),
              list(path = f, quiet = NA), list(path = tempfile()), list(path = f))
  for (b in bad) expect_error(do.call(tdq_read_trials, b), class = "tdq_error")
  expect_error(tdq_read_trials(f), "the file's name .* does not say")
  # a reader's package that is not installed is named, with how to install it
  expect_error(tdqS4:::need_reader_package("tdqS4NoSuchReader", "NIfTI"),
               "reading NIfTI files needs the R package tdqS4NoSuchReader; install it with install.packages\\(\"tdqS4NoSuchReader\"\\)",
               class = "tdq_error")
  # .rds: trials in any form tdq_fit() takes
  r <- tempfile(fileext = ".rds")
  saveRDS(list(matrix(1:6, 2), matrix(7:12, 2)), r)
  expect_identical(tdq_read_trials(r), array(as.double(1:12), c(2, 3, 2)))
  saveRDS("text", r)
  expect_error(tdq_read_trials(r), "holds \"text\", not images", class = "tdq_error")
})

test_that("grid points map to the world as the writers' own tools map them", {
  skip_if_not_installed("RNifti")
  skip_if_not_installed("FITSio")
  skip_if_not_installed("tiff")
  for (nm in c("nifti_i16", "fits_ext")) {
    file <- if (nm == "nifti_i16") "nifti_i16.nii.gz" else "fits_ext.fits"
    g <- attr(tdq_read_trials(case(file), quiet = TRUE), "tdq_grid")
    facts <- case_facts(nm)
    pts <- matrix(facts$points, ncol = 2L, byrow = TRUE)
    want <- matrix(facts$world, nrow = nrow(pts), byrow = TRUE)
    got <- tdqS4:::grid_to_world(g$map, pts[, 1L], pts[, 2L])
    expect_equal(unname(got), want, tolerance = 1e-12, label = nm)
  }
  # Fiji's calibration: pixel centres at (x - 0.5) pixel widths, y down
  g <- attr(tdq_read_trials(case("tiff_u16.tif")), "tdq_grid")
  expect_equal(g$pixel_size, case_facts("tiff_u16")$pixel_size)
  expect_identical(g$unit, "micron")
  expect_equal(unname(tdqS4:::grid_to_world(g$map, 1, 2)), matrix(c(0.1, 0.375), 1L))
  expect_match(attr(tdq_read_trials(case("fits_sin.fits")), "tdq_grid")$refuse, "SIN projection")
})

test_that("a TIFF stack without resolution tags reads, and says it has no pixel size", {
  skip_if_not_installed("tiff")
  # as R's own tiff writer leaves them: 16-bit frames, no resolution tags
  frames <- array(c(0L, 65535L, 120L, 4095L, 7L, 300L), c(2, 3, 2))
  path <- withr::local_tempfile(fileext = ".tif")
  tiff::writeTIFF(lapply(1:2, function(t) t(frames[, , t]) / 65535), path, bits.per.sample = 16L)
  got <- tdq_read_trials(path, quiet = TRUE)
  expect_identical(as.vector(got), as.double(frames))
  g <- attr(got, "tdq_grid")
  expect_null(g$pixel_size)
  expect_match(g$refuse, "no pixel size")
})
