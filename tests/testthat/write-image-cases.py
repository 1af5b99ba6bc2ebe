#!/usr/bin/python3
"""The reader's test cases, written by each field's own tools.

    write-image-cases.py DIR

Each file comes with NAME.f64, the values its tool reads back from it
(little-endian doubles, x fastest, then y, then the trial), and NAME.txt,
lines of "key value ..." (its shape, its geometry, world coordinates of
grid points).  Debian's python3-numpy, python3-tifffile, python3-nibabel
and python3-astropy, for the system's /usr/bin/python3.
"""
import os
import sys

import numpy as np
import tifffile
import nibabel as nib
from astropy.io import fits
from astropy.wcs import WCS


def reference(out, name, values_tyx, **meta):
    """The values as the tool reads them back, in R's order, and the facts."""
    v = np.ascontiguousarray(values_tyx, dtype="<f8")
    v.tofile(os.path.join(out, name + ".f64"))
    nt, ny, nx = v.shape
    with open(os.path.join(out, name + ".txt"), "w") as f:
        f.write("dim %d %d %d\n" % (nx, ny, nt))
        for k, val in meta.items():
            vals = np.atleast_1d(np.asarray(val, dtype=float)).ravel()
            f.write("%s %s\n" % (k, " ".join(repr(float(a)) for a in vals)))


def tiff_cases(out):
    rng = np.random.default_rng(2)
    u16 = rng.integers(0, 65535, (3, 5, 7), dtype=np.uint16)
    u16[0, 0, 0] = 65535
    # ImageJ's calibration: 5 pixels per micron, so 0.2 micron a pixel
    tifffile.imwrite(os.path.join(out, "tiff_u16.tif"), u16, imagej=True,
                     resolution=(5.0, 4.0), metadata={"unit": "micron", "axes": "TYX"})
    reference(out, "tiff_u16", tifffile.imread(os.path.join(out, "tiff_u16.tif")),
              pixel_size=[0.2, 0.25])
    f32 = rng.normal(10, 3, (2, 5, 7)).astype(np.float32)
    f32[1, 2, 3] = np.nan
    f32[0, 4, 6] = np.nan
    tifffile.imwrite(os.path.join(out, "tiff_f32.tif"), f32)
    reference(out, "tiff_f32", tifffile.imread(os.path.join(out, "tiff_f32.tif")))
    i16 = rng.integers(-3000, 3000, (2, 4, 6), dtype=np.int16)
    tifffile.imwrite(os.path.join(out, "tiff_i16.tif"), i16)
    reference(out, "tiff_i16", tifffile.imread(os.path.join(out, "tiff_i16.tif")))
    rgb = rng.integers(0, 255, (5, 7, 3), dtype=np.uint8)
    tifffile.imwrite(os.path.join(out, "tiff_rgb.tif"), rgb, photometric="rgb")
    # a hyperstack of 2 time points, 3 slices and 2 channels
    hyper = rng.integers(0, 4000, (2, 3, 2, 5, 7), dtype=np.uint16)
    tifffile.imwrite(os.path.join(out, "tiff_hyper.tif"), hyper, imagej=True,
                     metadata={"axes": "TZCYX"})
    reference(out, "tiff_hyper_z2_c1", hyper[:, 1, 0, :, :])
    # one image a file, for a vector of paths
    for i in range(3):
        tifffile.imwrite(os.path.join(out, "tiff_one_%d.tif" % (i + 1)), u16[i])


def nifti_cases(out):
    rng = np.random.default_rng(3)
    affine = np.array([[-2.0, 0.1, 0.0, 90.0],
                       [0.0, 2.5, 0.2, -126.0],
                       [0.0, 0.0, 3.0, -72.0],
                       [0.0, 0.0, 0.0, 1.0]])
    raw = rng.integers(-2000, 2000, (7, 5, 1, 3), dtype=np.int16)
    img = nib.Nifti1Image(raw, affine)
    img.set_data_dtype(np.int16)
    img.header.set_slope_inter(0.5, -3.0)
    img.header.set_xyzt_units("mm", "sec")
    nib.save(img, os.path.join(out, "nifti_i16.nii.gz"))
    back = nib.load(os.path.join(out, "nifti_i16.nii.gz"))
    data = back.get_fdata()[:, :, 0, :]                      # x, y, t
    aff = back.affine
    pts = np.array([[1.0, 1.0], [7.0, 5.0], [3.25, 2.5]])  # grid x, y
    world = [nib.affines.apply_affine(aff, [x - 1, y - 1, 0]) for x, y in pts]
    reference(out, "nifti_i16", np.transpose(data, (2, 1, 0)),
              points=pts, world=np.array(world), pixel_size=back.header.get_zooms()[:2])

    f32 = rng.normal(100, 5, (7, 5, 1, 4)).astype(np.float32)
    f32[0, 0, 0, :] = np.nan
    f32[6, 4, 0, 2] = np.nan
    nib.save(nib.Nifti1Image(f32, np.diag([1.5, 1.5, 4.0, 1.0])), os.path.join(out, "nifti_f32.nii"))
    data = nib.load(os.path.join(out, "nifti_f32.nii")).get_fdata()[:, :, 0, :]
    reference(out, "nifti_f32", np.transpose(data, (2, 1, 0)))
    # several slices: one has to be named
    multi = rng.normal(0, 1, (7, 5, 2, 3)).astype(np.float32)
    nib.save(nib.Nifti1Image(multi, np.eye(4)), os.path.join(out, "nifti_slices.nii.gz"))
    reference(out, "nifti_slices_2", np.transpose(
        nib.load(os.path.join(out, "nifti_slices.nii.gz")).get_fdata()[:, :, 1, :], (2, 1, 0)))


def fits_cases(out):
    rng = np.random.default_rng(4)
    raw = rng.integers(-30000, 30000, (3, 5, 7)).astype(np.int16)
    raw[1, 2, 3] = -32768
    raw[2, 0, 0] = -32768
    hdu = fits.PrimaryHDU(raw)
    hdu.header["BSCALE"] = 0.25
    hdu.header["BZERO"] = 100.0
    hdu.header["BLANK"] = -32768
    hdu.writeto(os.path.join(out, "fits_i16.fits"), overwrite=True)
    with fits.open(os.path.join(out, "fits_i16.fits")) as f:
        reference(out, "fits_i16", f[0].data.astype(float))

    u16 = rng.integers(0, 65535, (2, 5, 7)).astype(np.uint16)
    fits.PrimaryHDU(u16).writeto(os.path.join(out, "fits_u16.fits"), overwrite=True)
    with fits.open(os.path.join(out, "fits_u16.fits")) as f:
        reference(out, "fits_u16", f[0].data.astype(float))

    # an empty primary HDU, then two images: the first image is the default
    f32 = rng.normal(0, 1, (2, 5, 7)).astype(np.float32)
    f32[0, 1, 1] = np.nan
    h = fits.Header()
    h["CTYPE1"] = "RA---TAN"
    h["CTYPE2"] = "DEC--TAN"
    h["CRPIX1"] = 3.5
    h["CRPIX2"] = 2.0
    h["CRVAL1"] = 150.1
    h["CRVAL2"] = 2.2
    h["CD1_1"] = -2.0e-4
    h["CD1_2"] = 3.0e-5
    h["CD2_1"] = 2.0e-5
    h["CD2_2"] = 2.5e-4
    h["CUNIT1"] = "deg"
    h["CUNIT2"] = "deg"
    sci = fits.ImageHDU(f32, header=h, name="SCI")
    other = fits.ImageHDU((f32 * 2).astype(np.float32), name="ERR")
    fits.HDUList([fits.PrimaryHDU(), sci, other]).writeto(os.path.join(out, "fits_ext.fits"), overwrite=True)
    with fits.open(os.path.join(out, "fits_ext.fits")) as f:
        w = WCS(f[1].header, naxis=2)
        pts = np.array([[1.0, 1.0], [7.0, 5.0], [3.5, 2.0], [2.25, 4.5]])
        world = w.all_pix2world(pts, 1)
        reference(out, "fits_ext", f[1].data.astype(float), points=pts, world=world)
        reference(out, "fits_ext_err", f[2].data.astype(float))
    # a linear map of axes that name no projection
    lin = fits.PrimaryHDU(f32)
    lin.header["CTYPE1"] = "LINEAR"
    lin.header["CTYPE2"] = "LINEAR"
    lin.header["CRPIX1"] = 1.0
    lin.header["CRPIX2"] = 1.0
    lin.header["CRVAL1"] = 10.0
    lin.header["CRVAL2"] = -5.0
    lin.header["CDELT1"] = 0.5
    lin.header["CDELT2"] = 0.25
    lin.writeto(os.path.join(out, "fits_linear.fits"), overwrite=True)
    # a projection the reader does not map
    sin = fits.PrimaryHDU(f32)
    sin.header["CTYPE1"] = "RA---SIN"
    sin.header["CTYPE2"] = "DEC--SIN"
    sin.writeto(os.path.join(out, "fits_sin.fits"), overwrite=True)
    fits.HDUList([fits.PrimaryHDU(), fits.CompImageHDU(f32)]).writeto(
        os.path.join(out, "fits_tiled.fits"), overwrite=True)
    for i in range(2):
        fits.PrimaryHDU(f32[i]).writeto(os.path.join(out, "fits_one_%d.fits" % (i + 1)), overwrite=True)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    os.makedirs(sys.argv[1], exist_ok=True)
    tiff_cases(sys.argv[1])
    nifti_cases(sys.argv[1])
    fits_cases(sys.argv[1])
