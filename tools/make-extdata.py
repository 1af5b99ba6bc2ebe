#!/usr/bin/python3
"""The small example files that the package ships in inst/extdata and
its "Your data" vignette reads, written once by each field's own tools:

    tools/make-extdata.py inst/extdata

Debian's python3-numpy, python3-tifffile, python3-nibabel and
python3-astropy, for the system's /usr/bin/python3.
"""
import os
import sys

import numpy as np
import tifffile
import nibabel as nib
from astropy.io import fits


def blobs(nx, ny, nt, centres, sky=0.0, noise=1.0, seed=1):
    """T images (nt, ny, nx): Gaussian blobs on a sky level, with noise."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[1:ny + 1, 1:nx + 1].astype(float)
    img = np.full((ny, nx), float(sky))
    for (x0, y0, s, amp) in centres:
        img += amp / (2 * np.pi * s * s) * np.exp(-((x - x0) ** 2 + (y - y0) ** 2) / (2 * s * s))
    return img[None, :, :] + rng.normal(0, noise, (nt, ny, nx))


def examples(out):
    # A NIfTI slice of 2 mm voxels: two activations on a baseline of 50,
    # NaN outside the brain's ellipse, 12 trials.
    nx, ny, nt = 40, 36, 12
    t = blobs(nx, ny, nt, [(14.0, 20.0, 2.5, 900.0), (27.0, 15.0, 3.0, 600.0)], sky=50.0, noise=2.0, seed=11)
    y, x = np.mgrid[1:ny + 1, 1:nx + 1]
    outside = ((x - 20.5) / 18.0) ** 2 + ((y - 18.5) / 16.0) ** 2 > 1
    t[:, outside] = np.nan
    vol = np.transpose(t, (2, 1, 0))[:, :, None, :].astype(np.float32)
    affine = np.array([[-2.0, 0, 0, 78.0], [0, 2.0, 0, -70.0], [0, 0, 2.0, 10.0], [0, 0, 0, 1]])
    img = nib.Nifti1Image(vol, affine)
    img.header.set_xyzt_units("mm", "sec")
    nib.save(img, os.path.join(out, "bold-slice.nii.gz"))

    # A uint16 TIFF stack from a camera: an offset of 100, a hot pixel,
    # 0.16 micron pixels; a faint cell beside a bright one.
    nx, ny, nt = 48, 32, 10
    t = blobs(nx, ny, nt, [(16.0, 14.0, 2.0, 40000.0), (24.0, 18.0, 2.2, 6000.0)], sky=100.0, noise=6.0, seed=12)
    t[:, 25, 40] = 4000.0
    stack = np.clip(np.round(t), 0, 65535).astype(np.uint16)
    tifffile.imwrite(os.path.join(out, "cells.tif"), stack, imagej=True,
                     resolution=(1 / 0.16, 1 / 0.16), metadata={"unit": "micron", "axes": "TYX"})

    # A FITS cube on a sky of 1000 counts, BITPIX 16 scaled by BZERO, a
    # tangent-plane WCS, a cosmic ray in one exposure.
    nx, ny, nt = 40, 40, 8
    t = blobs(nx, ny, nt, [(15.0, 22.0, 1.8, 30000.0), (26.0, 17.0, 1.8, 12000.0)], sky=1000.0, noise=12.0, seed=13)
    t[3, 30, 8:11] += 20000.0
    hdu = fits.PrimaryHDU(np.clip(np.round(t), 0, 65535).astype(np.uint16))
    h = hdu.header
    h["CTYPE1"], h["CTYPE2"] = "RA---TAN", "DEC--TAN"
    h["CRPIX1"], h["CRPIX2"] = 20.5, 20.5
    h["CRVAL1"], h["CRVAL2"] = 83.82, -5.39
    h["CD1_1"], h["CD1_2"], h["CD2_1"], h["CD2_2"] = -1.1e-4, 0.0, 0.0, 1.1e-4
    h["CUNIT1"], h["CUNIT2"] = "deg", "deg"
    h["BUNIT"] = "adu"
    hdu.writeto(os.path.join(out, "field.fits"), overwrite=True)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    os.makedirs(sys.argv[1], exist_ok=True)
    examples(sys.argv[1])
