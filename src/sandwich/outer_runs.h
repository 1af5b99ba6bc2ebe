// The two kernels of the outer products: a run of products of a vector
// with one scalar, and a run of squares.  Each output element is one
// binary64 multiplication, and the elements are independent, so a pair of
// lanes (host/double_pair.h) holds two neighbouring outputs.
//
// Streaming (stream = true) sends the run to memory without reading its
// lines into the cache first: for outputs far larger than the cache this
// halves the memory traffic.  The caller ends a streamed call with
// stream_fence().  A run that does not start on a 16-byte boundary starts
// with one single streamed double; an output not even 8-byte aligned is
// never streamed.
#ifndef TDQS4_SANDWICH_OUTER_RUNS_H
#define TDQS4_SANDWICH_OUTER_RUNS_H

#include "../host/exact_fp.h"

#include "../host/double_pair.h"

#include <cstdint>

namespace tdq {

// out[j] = x[j] * scalar for j = 0 … count − 1, in ascending j.
template <bool stream>
inline void scaled_run(double *out, const double *x, double scalar, std::int64_t count)
{
    const Pair s2 = pair_splat(scalar);
    std::int64_t j = 0;
    if (stream) {
        if (count > 0 && !pair_aligned(out)) {
            stream_one(out, x[0] * scalar);
            j = 1;
        }
        for (; j + 2 <= count; j += 2)
            pair_stream(out + j, pair_load(x + j) * s2);
        for (; j < count; ++j)
            stream_one(out + j, x[j] * scalar);
    } else {
        // Four pairs a step: in cache the loop overhead would otherwise cost
        // as much as the products.
        for (; j + 8 <= count; j += 8) {
            pair_store(out + j, pair_load(x + j) * s2);
            pair_store(out + j + 2, pair_load(x + j + 2) * s2);
            pair_store(out + j + 4, pair_load(x + j + 4) * s2);
            pair_store(out + j + 6, pair_load(x + j + 6) * s2);
        }
        for (; j + 2 <= count; j += 2)
            pair_store(out + j, pair_load(x + j) * s2);
        for (; j < count; ++j)
            out[j] = x[j] * scalar;
    }
}

// out[j] = x[j] * x[j] for j = 0 … count − 1, in ascending j.
template <bool stream>
inline void squares_run(double *out, const double *x, std::int64_t count)
{
    std::int64_t j = 0;
    if (stream) {
        if (count > 0 && !pair_aligned(out)) {
            stream_one(out, x[0] * x[0]);
            j = 1;
        }
        for (; j + 2 <= count; j += 2) {
            const Pair v = pair_load(x + j);
            pair_stream(out + j, v * v);
        }
        for (; j < count; ++j)
            stream_one(out + j, x[j] * x[j]);
    } else {
        for (; j + 8 <= count; j += 8) {
            const Pair a = pair_load(x + j), b = pair_load(x + j + 2), c = pair_load(x + j + 4),
                       d = pair_load(x + j + 6);
            pair_store(out + j, a * a);
            pair_store(out + j + 2, b * b);
            pair_store(out + j + 4, c * c);
            pair_store(out + j + 6, d * d);
        }
        for (; j + 2 <= count; j += 2) {
            const Pair v = pair_load(x + j);
            pair_store(out + j, v * v);
        }
        for (; j < count; ++j)
            out[j] = x[j] * x[j];
    }
}

}  // namespace tdq

#endif
