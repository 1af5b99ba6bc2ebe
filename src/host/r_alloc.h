// The one thing the library takes from the host: R's transient allocator.
//
// A block lives until the current .C call returns; R reclaims it then, so
// the library never frees one.  R_alloc reports exhaustion by an R error,
// which unwinds the call with a long jump: every block must therefore be
// taken before any file is opened, so that the jump leaves nothing behind.
#ifndef TDQS4_HOST_R_ALLOC_H
#define TDQS4_HOST_R_ALLOC_H

#include <cstddef>
#include <cstdint>

extern "C" char *R_alloc(std::size_t nelem, int eltsize);

namespace tdq {

// A block of `count` doubles (count >= 0).  The contents are undefined.
inline double *take_doubles(std::int64_t count)
{
    return reinterpret_cast<double *>(R_alloc(static_cast<std::size_t>(count), 8));
}

}  // namespace tdq

#endif
