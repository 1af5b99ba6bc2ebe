#!/bin/sh
# Installs what building and testing tdqS4 needs, when it is missing:
# Debian packages through apt-get when run as root, otherwise a list of
# what to install.
set -eu
missing=""
need() { # need PACKAGE TEST...
  pkg=$1; shift
  if ! "$@" >/dev/null 2>&1; then missing="$missing $pkg"; fi
}
need g++ command -v g++
need clang command -v clang++
need make command -v make
need cmake command -v cmake
need binutils command -v objdump
need r-base-dev command -v R
need r-base-dev test -f /usr/share/R/include/R.h
need r-cran-testthat Rscript -e 'library(testthat)'
need r-cran-future.apply Rscript -e 'library(future.apply)'
need r-cran-progressr Rscript -e 'library(progressr)'
need r-cran-generics Rscript -e 'library(generics)'
need r-cran-knitr Rscript -e 'library(knitr)'
need r-cran-rmarkdown Rscript -e 'library(rmarkdown)'
need pandoc command -v pandoc
need libgtest-dev test -f /usr/include/gtest/gtest.h
need libbenchmark-dev test -f /usr/include/benchmark/benchmark.h
need qpdf command -v qpdf
missing=$(printf '%s\n' $missing | sort -u | tr '\n' ' ')
[ -z "${missing# }" ] && exit 0
if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
  echo "installing:$missing"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends $missing
else
  echo "tdqS4 needs these Debian packages (or their equivalents): $missing" >&2
  echo "install them, for example: sudo apt-get install $missing" >&2
  exit 1
fi
