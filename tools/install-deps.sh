#!/bin/sh
# install-deps.sh SET...: makes sure what the named sets need is there.
#   r       installing the package and running the demo: R, the C++
#           compiler R builds packages with, R's headers, the Imports
#   check   R CMD check and the R suite: the Suggests, pandoc, qpdf,
#           codetools
#   native  the native suite: CMake, GoogleTest, GCC and clang, binutils
#   cross   the aarch64 and Windows cross builds: cross compilers, qemu-user,
#           GoogleTest's sources
#   bench   the native benchmarks: Google Benchmark
# As root with apt-get, the missing Debian packages are installed; otherwise
# the script names what is missing and the command that installs it, and
# fails.  R is found through R itself (R RHOME, R CMD config), wherever it
# came from.
set -eu
sets=" $* "
missing=""      # Debian packages
missing_r=""    # R packages, for install.packages() where apt cannot help
missing_what="" # what each missing thing is, for the message
outside_apt=0   # 1: something missing that apt-get cannot install
R=${R:-R}

want() { case $sets in *" $1 "*) return 0 ;; esac; return 1; }

# need SET DEBIAN-PACKAGE WHAT TEST...: TEST succeeds when WHAT is there.
need() {
  set_=$1 pkg=$2 what=$3
  shift 3
  want "$set_" || return 0
  if ! "$@" >/dev/null 2>&1; then
    missing="$missing $pkg"
    missing_what="$missing_what
  $what (Debian: $pkg)"
  fi
}

# need_r SET R-PACKAGE: an R package that R can load.
need_r() {
  want "$1" || return 0
  if ! command -v "$R" >/dev/null 2>&1; then
    need "$1" r-base-dev "R (3.6.0 or later)" false
    return 0
  fi
  if ! "$R" --vanilla --slave -e "quit(status = !requireNamespace('$2', quietly = TRUE))" >/dev/null 2>&1; then
    missing_r="$missing_r $2"
    # Debian's r-cran packages serve Debian's R only.
    if [ "$("$R" RHOME 2>/dev/null)" = /usr/lib/R ]; then
      missing="$missing r-cran-$(echo "$2" | tr 'A-Z' 'a-z')"
      missing_what="$missing_what
  R package $2 (Debian: r-cran-$(echo "$2" | tr 'A-Z' 'a-z'))"
    else
      outside_apt=1
      missing_what="$missing_what
  R package $2"
    fi
  fi
}

# The R packages a DESCRIPTION field names, base R's own left out.
description_packages() {
  sed -n "/^$1:/,/^[A-Za-z/@]*:/p" DESCRIPTION | sed "1s/^$1://; /^[A-Za-z/@]*:/d" |
    tr ',' '\n' | sed 's/(.*//; s/[[:space:]]//g' |
    grep -v -x -e '' -e R -e graphics -e grDevices -e stats -e utils -e methods -e tools -e grid -e parallel -e splines
}

r_cxx() { "$R" CMD config CXX17 2>/dev/null | awk '{ print $1 }'; }
r_headers() { for d in $("$R" CMD config --cppflags 2>/dev/null | tr ' ' '\n' | sed -n 's/^-I//p'); do
  [ -f "$d/R.h" ] && return 0; done; return 1; }
compiles() { # compiles COMPILER HEADER: COMPILER finds HEADER
  printf '#include <%s>\n' "$2" | "$1" -x c++ -std=gnu++17 -fsyntax-only - ; }

need r r-base-dev "R (3.6.0 or later)" "$R" RHOME
if want r && command -v "$R" >/dev/null 2>&1; then
  need r g++ "the C++ compiler R builds packages with ($(r_cxx))" command -v "$(r_cxx)"
  need r r-base-dev "R's headers (R.h, where R CMD config --cppflags points)" r_headers
  for p in $(description_packages Imports); do need_r r "$p"; done
fi

need check qpdf "qpdf" command -v qpdf
need check pandoc "pandoc" command -v pandoc
need_r check codetools
for p in $(description_packages Suggests); do need_r check "$p"; done

need native make "make" command -v make
need native cmake "CMake" command -v cmake
need native g++ "g++" command -v g++
need native clang "clang++" command -v clang++
need native binutils "objdump and nm" command -v objdump
need native libgtest-dev "GoogleTest" compiles g++ gtest/gtest.h
# the reliability suites: valgrind under R, and clang's libFuzzer and
# sanitizer runtimes for the fuzz target
need native valgrind "valgrind" command -v valgrind
need native libclang-rt-dev "clang's libFuzzer runtime" sh -c 'test -f "$(clang++ -print-file-name=libclang_rt.fuzzer-x86_64.a)" || ls "$(clang++ -print-resource-dir)"/lib/linux/libclang_rt.fuzzer-*.a'

need bench libbenchmark-dev "Google Benchmark" compiles g++ benchmark/benchmark.h
# the benchmark of the whole fit compares with nls + sandwich::vcovCL
need_r bench sandwich
need bench python3-photutils "photutils, the crowded-field benchmark's peer (Debian's python3)" /usr/bin/python3 -c "import photutils"
need bench python3-astropy "astropy, the crowded-field benchmark's peer (Debian's python3)" /usr/bin/python3 -c "import astropy"

need cross g++-aarch64-linux-gnu "the aarch64 cross compiler" command -v aarch64-linux-gnu-g++
need cross qemu-user "qemu-aarch64" command -v qemu-aarch64
need cross g++-mingw-w64-x86-64 "the Windows cross compiler" command -v x86_64-w64-mingw32-g++
need cross googletest "GoogleTest's sources (/usr/src/googletest)" test -f /usr/src/googletest/CMakeLists.txt

missing=$(printf '%s\n' $missing | sort -u | tr '\n' ' ')
[ -z "${missing# }" ] && [ -z "$missing_r" ] && exit 0
if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1 && [ $outside_apt = 0 ]; then
  echo "installing:$missing"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends $missing
  exit 0
fi
echo "tdqS4 ($*) needs what is missing here:" >&2
printf '%s\n' "$missing_what" | awk 'NF && !seen[$0]++' >&2
if command -v apt-get >/dev/null 2>&1 && [ -n "${missing# }" ]; then
  echo "On Debian or Ubuntu, install it with: sudo apt-get install ${missing% }" >&2
fi
if [ -n "$missing_r" ]; then
  r_list=$(printf '"%s", ' $missing_r | sed 's/, $//')
  echo "The R packages alone install from R itself: $R -e 'install.packages(c($r_list))'" >&2
fi
exit 1
