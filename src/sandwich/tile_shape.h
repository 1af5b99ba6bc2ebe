// The shape of the products' tile: kMR parameters of a panel by kNR
// columns.  The loops of products.cpp cut P and M into tiles of this shape
// on every build, whichever kernels a call runs: the AVX2 kernels hold such
// a tile whole in registers (kernels_avx2.h), the portable kernels take the
// same tiles and cut them into shapes of their own (kernels_portable.h).
// No kernel takes a larger tile.  A header of its own, so that a build
// without the AVX2 kernels never sees their intrinsics.
#ifndef TDQS4_SANDWICH_TILE_SHAPE_H
#define TDQS4_SANDWICH_TILE_SHAPE_H

namespace tdq {
namespace kernels {

constexpr int kMR = 8;
constexpr int kNR = 6;

}  // namespace kernels
}  // namespace tdq

#endif
