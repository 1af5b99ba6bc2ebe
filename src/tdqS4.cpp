// What the whole library assumes of the platform, checked where the build
// can see it.  (This file also sits directly in src/ so that R links the
// package with the C++ compiler.)
#include "host/exact_fp.h"

#include <cfloat>
#include <climits>
#include <limits>

// R's integer vectors are 32-bit, and the export table passes counts in them.
static_assert(sizeof(int) == 4 && CHAR_BIT == 8, "R integers are 32-bit");

// R's reals are IEEE binary64, and every result is defined by binary64
// rounding of each operation on its own.
static_assert(std::numeric_limits<double>::is_iec559 && sizeof(double) == 8,
              "R reals are IEEE binary64");

// x87 arithmetic keeps intermediates in 80 bits and would change the last
// bits; only targets that evaluate doubles as doubles are supported.
static_assert(FLT_EVAL_METHOD == 0, "double expressions must be evaluated in double");
