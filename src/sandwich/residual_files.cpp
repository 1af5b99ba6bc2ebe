// newResidualFile and addResidualFile: the n by n residual cross-product
// matrix on disk, never all of it in memory.
//
// Both move a block of whole columns per read and per write
// (columns_per_block: at most 32 columns and 16 MiB, at least one column)
// instead of one column through two column buffers.  Whole columns are
// contiguous in the file, so a block is one stdio call where single columns
// would be many, and the calls' fixed costs then vanish next to the bytes
// moved; every element still gets exactly the arithmetic it got one column
// at a time, so the files are the same to the byte.  addResidualFile also
// works in place: each element of T needs only the same element of K, so
// the block that K was read into becomes the block of T that is written.
//
// The host reads nothing but the files, so a failure must show in them: a
// file that could not be written in full is emptied (0 bytes) rather than
// left holding part of a matrix, or the matrix of an earlier call.
#include "../host/exact_fp.h"

#include "../host/double_pair.h"
#include "../host/exports.h"
#include "../host/r_alloc.h"
#include "file_io.h"

#include <cstdint>
#include <cstdio>

using std::int64_t;

namespace {

// T(j, i) = (1 / (s·s)) · (r[j]·r[i]) + K(j, i) for j = 0 … n−1, over the
// column of K in `column`, in place: square s (done by the caller, as is the
// reciprocal), multiply r[j] by r[i], multiply the reciprocal by that, add
// K(j, i), each operation rounded on its own.  r[j]·r[i] equals r[i]·r[j],
// so T is exactly as symmetric as K.
void add_outer_column(double *column, const double *resid, double ri, double reciprocal, int64_t n)
{
    const tdq::Pair rec2 = tdq::pair_splat(reciprocal), ri2 = tdq::pair_splat(ri);
    int64_t j = 0;
    for (; j + 2 <= n; j += 2)
        tdq::pair_store(column + j, rec2 * (tdq::pair_load(resid + j) * ri2) + tdq::pair_load(column + j));
    for (; j < n; ++j)
        column[j] = reciprocal * (resid[j] * ri) + column[j];
}

}  // namespace

void newResidualFile(const int *n_)
{
    const int64_t n = *n_;
    if (n < 0)
        return;
    if (!tdq::file_size_fits(n)) {
        tdq::empty_file(tdq::kResidualFile);
        return;
    }
    const int64_t block = n > 0 ? tdq::columns_per_block(n, 1) : 0;
    double *zeros = n > 0 ? tdq::take_doubles(block * n) : nullptr;
    // Filled once: +0.0 is all zero bytes, so the byte swap that a write
    // makes on a big-endian host leaves it as it was.
    for (int64_t e = 0; e < block * n; ++e)
        zeros[e] = 0.0;

    std::FILE *out = std::fopen(tdq::kResidualFile, "wb");
    if (!out) {
        tdq::empty_file(tdq::kResidualFile);
        return;
    }
    bool ok = true;
    for (int64_t i = 0; ok && i < n; i += block) {
        const int64_t cols = n - i < block ? n - i : block;
        ok = tdq::seek_to(out, tdq::column_offset(n, i)) && tdq::write_doubles(out, zeros, cols * n);
    }
    ok = tdq::close_file(out) && ok;
    if (!ok)
        tdq::empty_file(tdq::kResidualFile);
}

void addResidualFile(const int *n_, const double *scale, const double *resid)
{
    const int64_t n = *n_;
    if (n < 0)
        return;
    if (!tdq::file_size_fits(n)) {
        if (!tdq::same_file(tdq::kResidualFile, tdq::kTrialFile))
            tdq::empty_file(tdq::kTrialFile);
        return;
    }
    const int64_t block = n > 0 ? tdq::columns_per_block(n, 1) : 0;
    double *columns = n > 0 ? tdq::take_doubles(block * n) : nullptr;
    const double s = *scale;
    const double square = s * s;
    const double reciprocal = 1.0 / square;

    // Creating the trial file would truncate residuals.tdq itself if the
    // two names are one file: then nothing is touched at all.
    if (tdq::same_file(tdq::kResidualFile, tdq::kTrialFile))
        return;
    // K must be there in full before anything is written; otherwise the
    // trial file is emptied, never left with what an earlier call put there.
    std::FILE *in = std::fopen(tdq::kResidualFile, "rb");
    if (!in || !tdq::holds_at_least(in, 8 * n * n)) {
        if (in)
            tdq::close_file(in);
        tdq::empty_file(tdq::kTrialFile);
        return;
    }
    std::FILE *out = std::fopen(tdq::kTrialFile, "wb");
    if (!out) {
        tdq::close_file(in);
        tdq::empty_file(tdq::kTrialFile);
        return;
    }

    bool ok = true;
    for (int64_t i = 0; ok && i < n; i += block) {
        const int64_t cols = n - i < block ? n - i : block;
        ok = tdq::seek_to(in, tdq::column_offset(n, i)) && tdq::read_doubles(in, columns, cols * n);
        if (!ok)
            break;
        for (int64_t c = 0; c < cols; ++c)
            add_outer_column(columns + c * n, resid, resid[i + c], reciprocal, n);
        ok = tdq::seek_to(out, tdq::column_offset(n, i)) && tdq::write_doubles(out, columns, cols * n);
    }
    ok = tdq::close_file(in) && ok;
    ok = tdq::close_file(out) && ok;
    if (!ok)
        tdq::empty_file(tdq::kTrialFile);
}
