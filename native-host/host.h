// The host that the native tests and the benchmark play: they load
// tdqS4.so by path, resolve the entry points by name as R does, and supply
// an R_alloc of their own whose blocks live until release_scratch(), as
// R's live until .C returns.  One copy for both, built into each program
// by tdq_native_host() (CMakeLists.txt).
#ifndef TDQS4_NATIVE_HOST_H
#define TDQS4_NATIVE_HOST_H

#include "../src/host/exports.h"

#include <cstddef>
#include <string>

namespace host {

struct Library {
    std::string path;
    decltype(&::gauss) gauss;
    decltype(&::ssqgauss) ssqgauss;
    decltype(&::fderiv) fderiv;
    decltype(&::outerprod) outerprod;
    decltype(&::outerprodtriangular) outerprodtriangular;
    decltype(&::outerproddiagonal) outerproddiagonal;
    decltype(&::inner_sandwich) inner_sandwich;
    decltype(&::newResidualFile) newResidualFile;
    decltype(&::addResidualFile) addResidualFile;
    decltype(&::inner_sandwichFile) inner_sandwichFile;
};

// The library as built for shipping; the same sources built with
// -O3 -march=native and contraction allowed; and built without the SIMD
// kernels.
const Library &shipped();
const Library &native();
const Library &portable();

// All three builds, for tests that must hold for each.
const Library *const *builds();
constexpr int kBuilds = 3;

// What the library took from R_alloc since the last release_scratch().
std::size_t scratch_blocks();
std::size_t scratch_bytes();
void release_scratch();

}  // namespace host

#endif
