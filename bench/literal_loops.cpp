/*
 * Evaluates a sum of two-dimensional Gaussian regions, its weighted misfit and its gradient, and
 * forms outer products and the sandwich product, in memory or through files. Grid functions count
 * x and y from 1 with x running fastest. Both sandwiches share product_column and second_product,
 * which add into arrays the caller must have zeroed. The file functions depend on order and on the
 * working directory: newResidualFile creates residuals.tdq, addResidualFile reads it and writes
 * trialresiduals.tdq, and inner_sandwichFile rescales that file in place. They return nothing when
 * a file fails to open. Scratch is not released here; that is left to the caller.
 */
#include "literal_loops.h"

#include "../tests/native/reference_model.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>

// The host's transient allocator, which the benchmark executable supplies.
extern "C" char *R_alloc(std::size_t nelem, int eltsize);

namespace literal {

namespace {

// The memory arrives with unspecified contents, so each user fills it or zeroes it before reading.
double *scratch(std::size_t count) { return reinterpret_cast<double *>(R_alloc(count, sizeof(double))); }

// G(k, c) · V(k, i) added over ascending k to P(c, i) for every c: column
// i of P.
void product_column(std::size_t N, std::size_t NP, const double *grad, const double *v, double *P)
{
    // Adds to what P[c] already holds, so P must start at zero. grad is stored by columns, so the
    // inner loop reads both factors contiguously.
    for (std::size_t c = 0; c < NP; ++c)
        for (std::size_t k = 0; k < N; ++k) {
            const double prod = grad[c * N + k] * v[k];
            P[c] = P[c] + prod;
        }
}

// M = P · G, every sum in ascending k.
void second_product(std::size_t N, std::size_t NP, const double *P, const double *grad, double *meat)
{
    // Accumulates in meat itself, which the caller must have zeroed. P has NP values per k and
    // grad N values per column, hence the two different strides.
    for (std::size_t a = 0; a < NP; ++a)
        for (std::size_t b = 0; b < NP; ++b)
            for (std::size_t k = 0; k < N; ++k) {
                const double prod = P[k * NP + b] * grad[a * N + k];
                meat[a * NP + b] = meat[a * NP + b] + prod;
            }
}

}  // namespace

// With dimx = 7, the point (3, 2) is stored at 1 * 7 + 2 = 9.
void gauss(const double *theta, const int *np, const int *dimx, const int *dimy, double *model)
{
    for (int y = 1; y <= *dimy; ++y)
        for (int x = 1; x <= *dimx; ++x)
            model[std::size_t(y - 1) * std::size_t(*dimx) + std::size_t(x - 1)] =
                reference::model_at(theta, *np, double(x), double(y));
}

// Sums squared residuals divided by their weights, so a weight acts as a variance: data 5, model 3
// and weight 2 add 4 * 0.5 = 2.
void ssqgauss(const double *theta, const double *data, const double *weights, const int *np,
              const int *dimx, const int *dimy, double *ssq)
{
    double S = 0.0;
    for (int y = 1; y <= *dimy; ++y)
        for (int x = 1; x <= *dimx; ++x) {
            const std::size_t i = std::size_t(y - 1) * std::size_t(*dimx) + std::size_t(x - 1);
            const double m = reference::model_at(theta, *np, double(x), double(y));
            const double r = data[i] - m;
            const double rr = r * r;
            // Reciprocal first, then the product: this rounds twice, and a direct rr / weights[i]
            // could change the last bits that the agreement check compares.
            const double iw = 1.0 / weights[i];
            S = S + rr * iw;
        }
    *ssq = S;
}

// Fills a scratch table with one row of np derivatives per grid point, then transposes it into
// grad. Needs n = dimx * dimy and np a multiple of 6, as theta is read in sixes.
void fderiv(const int *n_, const int *np_, const int *dimx_, const int *dimy_, const double *theta,
            double *grad)
{
    const int np = *np_, dimx = *dimx_, dimy = *dimy_;
    if (np <= 0)
        return;
    const std::size_t N = std::size_t(*n_), NP = std::size_t(np);
    double *s = scratch(N * NP);
    for (int i = 0; i < np; i += 6) {
        const double x0 = theta[i], y0 = theta[i + 1], sx = theta[i + 2], sy = theta[i + 3],
                     rho = theta[i + 4], amp = theta[i + 5];
        std::size_t p = 0;
        for (int y = 1; y <= dimy; ++y)
            for (int x = 1; x <= dimx; ++x, ++p) {
                const double dx = x - x0, dy = y - y0;
                const double u = dx / sx, v = dy / sy;
                // The quadratic form in standardised offsets: u = v = 1 and rho = 0.5 give (1 - 1
                // + 1) / 0.75 = 4/3. It needs rho strictly between -1 and 1.
                const double Q = (u * u - 2 * rho * u * v + v * v) / (1 - rho * rho);
                const double E = std::exp(-Q / 2);
                // Equals 1 / (sx * sy * sqrt(1 - rho * rho)) for positive widths: sx = 2, sy = 3,
                // rho = 0 give 1/6.
                const double B = std::pow(sx * sx * sy * sy * (1 - rho * rho), -0.5);
                const double A = amp * E * B;
                double *row = s + p * NP + std::size_t(i);
                // 0.5 / 3.141593 and the 0.159154943 of the other rows both approximate 1 / (2π)
                // but differ by about one part in 1e7. Unifying them would exceed the 1e-12
                // tolerance of the agreement check.
                row[0] = 0.5 * A * (u - rho * v) / (sx * (1 - rho * rho)) / 3.141593;
                row[1] = 0.159154943 * A * (v - rho * u) / (sy * (1 - rho * rho));
                row[2] = 0.159154943 * A * ((u * u - rho * u * v) / (1 - rho * rho) - 1) / sx;
                row[3] = 0.159154943 * A * ((v * v - rho * u * v) / (1 - rho * rho) - 1) / sy;
                row[4] = 0.159154943 * A * (rho + u * v - rho * Q) / (1 - rho * rho);
                // The model is linear in amp, so its derivative leaves amp out and stays valid
                // when amp is 0.
                row[5] = 0.159154943 * E * B;
            }
    }
    // Turns rows per point into columns per parameter: with N = 35 and NP = 12, point 9 of
    // parameter 2 moves from 9 * 12 + 2 = 110 to 2 * 35 + 9 = 79.
    for (std::size_t k = 0; k < NP; ++k)
        for (std::size_t p = 0; p < N; ++p)
            grad[k * N + p] = s[p * NP + k];
}

void outerprod(const int *n_, const double *x, double *outer)
{
    const int n = *n_;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            outer[std::size_t(i) * std::size_t(n) + std::size_t(j)] = x[j] * x[i];
}

// The strict upper triangle is packed row by row: n = 4 gives the pairs 01, 02, 03, 12, 13, 23.
// With n = 1 nothing is written to upper.
void outerprodtriangular(const int *n_, const double *x, double *diag, double *upper)
{
    const int n = *n_;
    std::size_t k = 0;
    for (int i = 0; i < n - 1; ++i)
        for (int j = i + 1; j < n; ++j)
            upper[k++] = x[i] * x[j];
    for (int i = 0; i < n; ++i)
        diag[i] = x[i] * x[i];
}

void outerproddiagonal(const int *n_, const double *x, double *diag)
{
    for (int i = 0; i < *n_; ++i)
        diag[i] = x[i] * x[i];
}

// Leaves the rescaled matrix in rcross, so a second call on the same array would divide by the
// weights again. Negative counts become 0, as converting them to size_t would give huge sizes.
void inner_sandwich(const int *n_, const int *np_, const double *grad, const double *weights,
                    double *rcross, double *meat)
{
    const std::size_t N = std::size_t(*n_ > 0 ? *n_ : 0), NP = std::size_t(*np_ > 0 ? *np_ : 0);
    double *P = scratch(N * NP);
    for (std::size_t e = 0; e < N * NP; ++e)
        P[e] = +0.0;
    for (std::size_t e = 0; e < NP * NP; ++e)
        meat[e] = +0.0;
    // An entry of 16 with weights 2 and 4 becomes 16 / 8 = 2.
    for (std::size_t i = 0; i < N; ++i)
        for (std::size_t j = 0; j < N; ++j)
            rcross[i * N + j] = rcross[i * N + j] / (weights[j] * weights[i]);
    for (std::size_t i = 0; i < N; ++i)
        product_column(N, NP, grad, rcross + i * N, P + i * NP);
    second_product(N, NP, P, grad, meat);
}

// Truncates any earlier file and writes N columns of zeros: 72 bytes for N = 3, an empty file for
// N = 0.
void newResidualFile(const int *n_)
{
    const std::size_t N = std::size_t(*n_ > 0 ? *n_ : 0);
    double *column = scratch(N);
    std::FILE *f = std::fopen("residuals.tdq", "wb");
    if (!f)
        return;
    for (std::size_t i = 0; i < N; ++i) {
        for (std::size_t j = 0; j < N; ++j)
            column[j] = +0.0;
        fseeko(f, off_t(8 * N * i), SEEK_SET);
        std::fwrite(column, sizeof(double), N, f);
    }
    std::fclose(f);
}

void addResidualFile(const int *n_, const double *scale, const double *resid)
{
    const std::size_t N = std::size_t(*n_ > 0 ? *n_ : 0);
    double *old = scratch(N), *fresh = scratch(N);
    // Opened before the output, so that a missing residuals.tdq leaves an existing
    // trialresiduals.tdq untouched.
    std::FILE *in = std::fopen("residuals.tdq", "rb");
    if (!in)
        return;
    std::FILE *out = std::fopen("trialresiduals.tdq", "wb");
    if (!out) {
        std::fclose(in);
        return;
    }
    const double s = *scale;
    for (std::size_t i = 0; i < N; ++i) {
        fseeko(in, off_t(8 * N * i), SEEK_SET);
        // A short read stops the loop, leaving only the columns finished so far in the output;
        // both files are still closed below.
        if (std::fread(old, sizeof(double), N, in) != N)
            break;
        for (std::size_t j = 0; j < N; ++j) {
            // With s = 1.25, inv is 1 / 1.5625 = 0.64; residuals 2 and 3 on an old value of 1 give
            // 0.64 * 6 + 1 = 4.84.
            const double sq = s * s;
            const double inv = 1.0 / sq;
            const double rr = resid[j] * resid[i];
            fresh[j] = inv * rr + old[j];
        }
        fseeko(out, off_t(8 * N * i), SEEK_SET);
        std::fwrite(fresh, sizeof(double), N, out);
    }
    std::fclose(in);
    std::fclose(out);
}

void inner_sandwichFile(const int *n_, const int *np_, const double *grad, const double *weights,
                        double *meat)
{
    const std::size_t N = std::size_t(*n_ > 0 ? *n_ : 0), NP = std::size_t(*np_ > 0 ? *np_ : 0);
    double *P = scratch(N * NP), *column = scratch(N);
    for (std::size_t e = 0; e < N * NP; ++e)
        P[e] = +0.0;
    // Zeroed before the file is opened, so a missing file leaves meat all zeros rather than stale.
    for (std::size_t e = 0; e < NP * NP; ++e)
        meat[e] = +0.0;
    std::FILE *f = std::fopen("trialresiduals.tdq", "r+b");
    if (!f)
        return;
    for (std::size_t i = 0; i < N; ++i) {
        fseeko(f, off_t(8 * N * i), SEEK_SET);
        if (std::fread(column, sizeof(double), N, f) != N)
            break;
        for (std::size_t j = 0; j < N; ++j)
            column[j] = column[j] / (weights[j] * weights[i]);
        // The read moved the position to the next column, so seek back to overwrite this one. C
        // also requires a repositioning between reading and writing on an update stream.
        fseeko(f, off_t(8 * N * i), SEEK_SET);
        std::fwrite(column, sizeof(double), N, f);
    }
    // A second pass reads the rescaled columns back. With NP = 0 there is nothing to multiply, but
    // the first pass has still rewritten the file.
    if (NP > 0)
        for (std::size_t i = 0; i < N; ++i) {
            fseeko(f, off_t(8 * N * i), SEEK_SET);
            if (std::fread(column, sizeof(double), N, f) != N)
                break;
            product_column(N, NP, grad, column, P + i * NP);
        }
    second_product(N, NP, P, grad, meat);
    std::fclose(f);
}

}  // namespace literal
