// inner_sandwichFile: the sandwich middle term from the cross-products in
// "trialresiduals.tdq", rescaled in place in the file.  The arithmetic is
// inner_sandwich's, so the two agree bit for bit: the same rescale, and
// each column of V meets G through the same kernels, every sum in
// ascending k.
//
// One pass over the file, a block of columns at a time: read the block,
// rescale it, feed it to the first product while it is in memory, and
// write it back where it came from.  A block rather than one column, and
// one pass rather than a rescale pass and a product pass, because only the
// speed changes: the same values meet the same sums in the same order, the
// file is read once instead of twice, and a block of whole tiles keeps the
// product kernels at full width.  The block stays bounded (at most 32
// columns and 16 MiB, at least one column), so the n by n matrix is never
// in memory.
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

// The file's bounded block of columns (file_io.h), cut down to whole
// groups of the first product's tile columns where it holds one: 30 of 32.
// A full block that held no whole group would feed the kernels only
// partial tiles.
static_assert(tdq::kMostBlockColumns >= tdq::kColumnsPerTile, "a full block of the file holds no whole tile");
int64_t block_columns(int64_t n)
{
    const int64_t cols = tdq::columns_per_block(n, 1);
    return cols >= tdq::kColumnsPerTile ? cols - cols % tdq::kColumnsPerTile : cols;
}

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
    // No file holds K for a negative n, nor for one whose file would pass
    // 2^63 bytes: nothing is taken, read or written, and meat says so.
    if (n < 0 || !tdq::file_size_fits(n)) {
        fill_nan(meat, np * np);
        return;
    }
    const int64_t bc = n > 0 ? block_columns(n) : 0;
    double *product = n * np > 0 ? tdq::take_doubles(n * np) : nullptr;
    double *packed = n * np > 0 ? tdq::take_doubles(n * np) : nullptr;
    double *block = n > 0 ? tdq::take_doubles(n * bc) : nullptr;
    for (int64_t e = 0; e < n * np; ++e)
        product[e] = 0.0;
    for (int64_t e = 0; e < np * np; ++e)
        meat[e] = 0.0;
    const tdq::Kernels use = tdq::sandwich_kernels(n, np);
    tdq::pack_gradient(grad, n, np, packed);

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

    // The stream is repositioned before every read and every write, as C
    // requires between the two on an update stream.  The product runs
    // before the write, which may leave the block byte-swapped.
    bool ok = true;
    for (int64_t i0 = 0; ok && i0 < n; i0 += bc) {
        const int64_t cols = i0 + bc < n ? bc : n - i0;
        const int64_t at = tdq::column_offset(n, i0);
        ok = tdq::seek_to(f, at) && tdq::read_doubles(f, block, n * cols);
        if (!ok)
            break;
        for (int64_t i = 0; i < cols; ++i)
            tdq::rescale_column(use, block + i * n, weights, weights[i0 + i], n);
        tdq::gtv_columns(use, packed, n, np, block, cols, i0, product);
        ok = tdq::seek_to(f, at) && tdq::write_doubles(f, block, n * cols);
    }
    ok = tdq::close_file(f) && ok;
    if (!ok) {
        tdq::empty_file(tdq::kTrialFile);
        fill_nan(meat, np * np);
        return;
    }
    tdq::pg_product(use, product, grad, n, np, meat);
}
