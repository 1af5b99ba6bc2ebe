// inner_sandwichFile: the sandwich middle term from the cross-products in
// "trialresiduals.tdq", rescaled in place in the file, with one column of
// the matrix in memory at a time.  The arithmetic is inner_sandwich's, so
// the two agree bit for bit: the same rescale, and each column of V meets
// G through the same kernels, every sum in ascending k.
//
// The host sees only meat and the file.  A file that is missing or too
// short is left alone and meat is all NaN; once the rewrite has begun, a
// failed read or write leaves the file inconsistent, so it is emptied and
// meat is all NaN again.
#include "../host/exact_fp.h"

#include "../host/exports.h"
#include "../host/r_alloc.h"
#include "file_io.h"
#include "products.h"

#include <cstdint>
#include <cstdio>
#include <limits>

namespace {

using std::int64_t;

void fill_nan(double *meat, int64_t count)
{
    for (int64_t e = 0; e < count; ++e)
        meat[e] = std::numeric_limits<double>::quiet_NaN();
}

}  // namespace

void inner_sandwichFile(const int *n_, const int *np_, const double *grad, const double *weights, double *meat)
{
    const int64_t n = *n_;
    const int64_t np = *np_ > 0 ? *np_ : 0;
    if (n < 0) {
        fill_nan(meat, np * np);
        return;
    }
    double *product = n * np > 0 ? tdq::take_doubles(n * np) : nullptr;
    double *column = n > 0 ? tdq::take_doubles(n) : nullptr;
    for (int64_t e = 0; e < n * np; ++e)
        product[e] = 0.0;
    for (int64_t e = 0; e < np * np; ++e)
        meat[e] = 0.0;
    const tdq::Kernels use = tdq::kernels_for_this_cpu();

    std::FILE *f = std::fopen(tdq::kTrialFile, "r+b");
    if (!f) {
        fill_nan(meat, np * np);
        return;
    }
    if (!tdq::holds_at_least(f, 8 * n * n)) {
        tdq::close_file(f);
        fill_nan(meat, np * np);
        return;
    }

    // Pass 1: K becomes V in place.  The stream is repositioned before
    // every read and every write, as C requires between the two on an
    // update stream.
    bool ok = true;
    for (int64_t i = 0; ok && i < n; ++i) {
        const int64_t at = tdq::column_offset(n, i);
        ok = tdq::seek_to(f, at) && tdq::read_doubles(f, column, n);
        if (!ok)
            break;
        tdq::rescale_rows(use, column, weights, weights[i], 0, n);
        ok = tdq::seek_to(f, at) && tdq::write_doubles(f, column, n);
    }
    // A write the disk refuses may only show when the buffer goes out.
    ok = ok && std::fflush(f) == 0;

    // Pass 2: P(·, i) = Gᵀ·V(·, i), each column of V as pass 1 left it.
    for (int64_t i = 0; ok && np > 0 && i < n; ++i) {
        ok = tdq::seek_to(f, tdq::column_offset(n, i)) && tdq::read_doubles(f, column, n);
        if (ok)
            tdq::gtv_accumulate(use, grad, n, np, column, n, 1, 0, n, product + i * np);
    }
    ok = tdq::close_file(f) && ok;
    if (!ok) {
        tdq::empty_file(tdq::kTrialFile);
        fill_nan(meat, np * np);
        return;
    }
    tdq::pg_accumulate(use, product, grad, n, np, meat);
}
