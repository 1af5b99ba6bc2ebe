// newResidualFile and addResidualFile: the n by n residual cross-product
// matrix on disk, one column in memory at a time.
//
// The host reads nothing but the files, so a failure must show in them: a
// file that could not be written in full is emptied (0 bytes) rather than
// left holding part of a matrix, or the matrix of an earlier call.
#include "../host/exact_fp.h"

#include "../host/exports.h"
#include "../host/r_alloc.h"
#include "file_io.h"

#include <cstdint>
#include <cstdio>

using std::int64_t;

void newResidualFile(const int *n_)
{
    const int64_t n = *n_;
    if (n < 0)
        return;
    double *column = n > 0 ? tdq::take_doubles(n) : nullptr;

    std::FILE *out = std::fopen(tdq::kResidualFile, "wb");
    if (!out)
        return;
    bool ok = true;
    for (int64_t i = 0; ok && i < n; ++i) {
        // Refilled every time: writing may leave the buffer in file order.
        for (int64_t j = 0; j < n; ++j)
            column[j] = 0.0;
        ok = tdq::seek_to(out, tdq::column_offset(n, i)) && tdq::write_doubles(out, column, n);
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
    double *old_column = n > 0 ? tdq::take_doubles(n) : nullptr;
    double *new_column = n > 0 ? tdq::take_doubles(n) : nullptr;
    const double s = *scale;
    const double square = s * s;
    const double reciprocal = 1.0 / square;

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
        return;
    }

    bool ok = true;
    for (int64_t i = 0; ok && i < n; ++i) {
        ok = tdq::seek_to(in, tdq::column_offset(n, i)) && tdq::read_doubles(in, old_column, n);
        if (!ok)
            break;
        // T(j, i) = (1 / (s·s)) · (r[j]·r[i]) + K(j, i), each operation
        // rounded in this order; r[j]·r[i] equals r[i]·r[j], so T is exactly
        // as symmetric as K.
        const double ri = resid[i];
        for (int64_t j = 0; j < n; ++j)
            new_column[j] = reciprocal * (resid[j] * ri) + old_column[j];
        ok = tdq::seek_to(out, tdq::column_offset(n, i)) && tdq::write_doubles(out, new_column, n);
    }
    ok = tdq::close_file(in) && ok;
    ok = tdq::close_file(out) && ok;
    if (!ok)
        tdq::empty_file(tdq::kTrialFile);
}
