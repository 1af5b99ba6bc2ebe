"""The peers of bench/crowded.R: the same crowded field measured with
photutils (DAOStarFinder, then BasicPSFPhotometry with DAOGroup and an
IntegratedGaussianPRF whose spread is fitted) and with astropy Gaussian2D
models fitted group by group, through their documented interfaces only.

    python3 bench/crowded_peers.py IMAGE ERROR DIMX DIMY NOISE SPREAD OUT

IMAGE holds the average of the trials as DIMX * DIMY doubles, x fastest (as
R writes a dimx by dimy matrix), and ERROR its standard error at every point
(the trials' standard error of the mean) in the same layout; NOISE is the
median of ERROR, for the finder's threshold, and SPREAD the typical spread
of a region, from which the finder's FWHM comes.

The standard errors are each peer's own.  astropy's fitter takes the error
image as weights (1 / ERROR on each group's box); its covariance is that of
the weighted fit scaled by the box's reduced chi-square.  BasicPSFPhotometry
takes no error image: its covariance is the unweighted fit's scaled by the
residual variance of each group's box.  Both therefore count the light of
neighbours outside the group, which the box holds and the group's model
does not, as noise.
OUT gets one CSV row per fitted source and method: method, x, y, x_se, y_se
(grid units, 1-based as in R), and one row per method and stage with its
seconds (method "time:...", in column x).
"""
import csv
import sys
import time
import warnings

import numpy as np


def main():
    path, error, dimx, dimy, noise, spread, out = sys.argv[1:8]
    dimx, dimy, noise, spread = int(dimx), int(dimy), float(noise), float(spread)
    img = np.fromfile(path, dtype="<f8").reshape((dimy, dimx))
    err = np.fromfile(error, dtype="<f8").reshape((dimy, dimx))
    rows = []

    from astropy.modeling import fitting, models
    from astropy.table import Table
    from photutils.detection import DAOStarFinder
    from photutils.psf import BasicPSFPhotometry, DAOGroup, IntegratedGaussianPRF

    warnings.simplefilter("ignore")
    fwhm = 2.3548 * spread
    t0 = time.perf_counter()
    # 10 noise sd: at 5 the correlated noise itself gives many detections
    sources = DAOStarFinder(threshold=10 * noise, fwhm=fwhm)(img)
    t_find = time.perf_counter() - t0
    rows.append(("time:find", t_find))
    if sources is None or len(sources) == 0:
        write(out, rows)
        return

    half = int(np.ceil(2 * spread))
    fitshape = 2 * half + 1
    init = Table()
    init["x_0"] = sources["xcentroid"]
    init["y_0"] = sources["ycentroid"]
    init["flux_0"] = sources["peak"] * 2 * np.pi * spread ** 2

    # photutils: sources grouped by DAOGroup, each group fitted at once with
    # one IntegratedGaussianPRF per source, its spread free.
    psf = IntegratedGaussianPRF(sigma=spread)
    psf.sigma.fixed = False
    phot = BasicPSFPhotometry(group_maker=DAOGroup(crit_separation=2.5 * fwhm), bkg_estimator=None,
                              psf_model=psf, fitter=fitting.LevMarLSQFitter(calc_uncertainties=True),
                              fitshape=(fitshape, fitshape))
    t0 = time.perf_counter()
    res = phot(image=img, init_guesses=init.copy())
    t_phot = time.perf_counter() - t0
    rows.append(("time:photutils", t_phot))
    has_unc = "x_0_unc" in res.colnames
    for r in res:
        rows.append(("photutils", number(r["x_fit"]) + 1, number(r["y_fit"]) + 1,
                     number(r["x_0_unc"]) if has_unc else float("nan"),
                     number(r["y_0_unc"]) if has_unc else float("nan")))

    # astropy: the same groups, each a sum of Gaussian2D models fitted on
    # the box around its sources.
    groups = DAOGroup(crit_separation=2.5 * fwhm)(
        Table({"id": np.arange(1, len(init) + 1), "x_0": init["x_0"], "y_0": init["y_0"]}))
    t0 = time.perf_counter()
    fitter = fitting.LevMarLSQFitter(calc_uncertainties=True)
    yy, xx = np.mgrid[0:dimy, 0:dimx]
    for gid in np.unique(groups["group_id"]):
        g = groups[groups["group_id"] == gid]
        idx = np.asarray(g["id"]) - 1
        x1 = max(0, int(np.floor(init["x_0"][idx].min())) - 2 * half)
        x2 = min(dimx, int(np.ceil(init["x_0"][idx].max())) + 2 * half + 1)
        y1 = max(0, int(np.floor(init["y_0"][idx].min())) - 2 * half)
        y2 = min(dimy, int(np.ceil(init["y_0"][idx].max())) + 2 * half + 1)
        model = None
        for i in idx:
            m = models.Gaussian2D(amplitude=sources["peak"][i], x_mean=init["x_0"][i], y_mean=init["y_0"][i],
                                  x_stddev=spread, y_stddev=spread, theta=0.0)
            model = m if model is None else model + m
        fit = fitter(model, xx[y1:y2, x1:x2], yy[y1:y2, x1:x2], img[y1:y2, x1:x2],
                     weights=1 / err[y1:y2, x1:x2], maxiter=200)
        cov = fitter.fit_info.get("param_cov")
        se = np.sqrt(np.diag(cov)) if cov is not None else np.full(len(fit.parameters), np.nan)
        for j in range(len(idx)):
            # six parameters per Gaussian2D, x_mean and y_mean second and third
            rows.append(("astropy", fit.parameters[6 * j + 1] + 1, fit.parameters[6 * j + 2] + 1,
                         se[6 * j + 1], se[6 * j + 2]))
    rows.append(("time:astropy", time.perf_counter() - t0))
    write(out, rows)


def number(v):
    """A table cell as a float: a masked one (a fit that gave no value) as NaN."""
    return float(np.ma.filled(np.ma.asarray(v, dtype=float), np.nan))


def write(out, rows):
    with open(out, "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["method", "x", "y", "x_se", "y_se"])
        for r in rows:
            w.writerow(list(r) + [""] * (5 - len(r)))


if __name__ == "__main__":
    main()
