#!/bin/sh
# What `make bench` needs beyond the build: OpenBLAS, the baseline of the
# products (Debian's libopenblas-dev).  Installing it would make Debian
# switch R's BLAS and LAPACK to it, and R's tests and timings must see the
# reference BLAS that a fresh machine has: so the two alternatives are set
# to the reference libraries before the install (a manually set alternative
# is never switched) and again after it.
set -eu
arch=$(gcc -print-multiarch 2>/dev/null || true)
[ -n "$arch" ] || arch=x86_64-linux-gnu
if [ -f "/usr/include/$arch/openblas-pthread/cblas.h" ] && [ -e "/usr/lib/$arch/openblas-pthread/libopenblas.so" ]; then
  exit 0
fi
if [ "$(id -u)" != 0 ] || ! command -v apt-get >/dev/null 2>&1; then
  echo "the benchmark needs OpenBLAS: install it, for example: sudo apt-get install libopenblas-dev" >&2
  echo "(then set R's BLAS back: sudo update-alternatives --set libblas.so.3-$arch /usr/lib/$arch/blas/libblas.so.3," >&2
  echo " and the same for liblapack.so.3-$arch with /usr/lib/$arch/lapack/liblapack.so.3)" >&2
  exit 1
fi
keep_reference() {
  for lib in blas lapack; do
    ref="/usr/lib/$arch/$lib/lib$lib.so.3"
    if [ -e "$ref" ] && update-alternatives --query "lib$lib.so.3-$arch" >/dev/null 2>&1; then
      update-alternatives --set "lib$lib.so.3-$arch" "$ref"
    fi
  done
}
keep_reference
echo "installing: libopenblas-dev (for the benchmark only)"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends libopenblas-dev
keep_reference
