#!/bin/sh
# install-deps.sh SET...: makes sure what the named sets need is there.
#   r       installing the package and running the demo: R, the C++
#           compiler R builds packages with, R's headers, the packages
#           DESCRIPTION's Depends, Imports and LinkingTo name
#   check   R CMD check, the R suite and the site: the Suggests, pandoc,
#           qpdf, codetools, pkgdown, and the Python writers of the
#           readers' test files
#   native  the native suite: CMake, GoogleTest, GCC and clang, binutils
#   cross   the aarch64 and Windows cross builds: cross compilers, qemu-user,
#           GoogleTest's sources
#   bench   the benchmarks: Google Benchmark, and the R and Python packages
#           they compare with
#   slurm   the one-node Slurm cluster the study's scheduler test runs
#           on (tools/slurm-cluster.sh): Slurm's daemons and clients, and
#           munge, which authenticates them
#   fresh   make fresh-check: debootstrap
# Run from the package's top directory (it reads DESCRIPTION there).
# As root with apt-get, the missing Debian packages are installed, and then
# everything is checked again: R installed in this run is asked for the
# rest, and whatever is still missing is named, and the script fails.
# R packages that Debian does not package (cran_only) come from CRAN
# through install.packages(), after apt-get, and are checked again.
# Otherwise the script names every missing piece and the one command that
# installs it, and fails.  R is found through R itself (R RHOME,
# R CMD config), wherever it came from.
set -eu
sets=" $* "
R=${R:-R}

# The Suggests that Debian has no r-cran- package of.
cran_only=" RNifti FITSio "

want() { case $sets in *" $1 "*) return 0 ;; esac; return 1; }

# need SET DEBIAN-PACKAGE WHAT TEST...: TEST succeeds when WHAT is there.
need() {
  set_=$1 pkg=$2 what=$3
  shift 3
  want "$set_" || return 0
  "$@" >/dev/null 2>&1 || add_missing "$pkg" "$what"
}

add_missing() { # add_missing DEBIAN-PACKAGE WHAT
  missing="$missing $1"
  missing_what="$missing_what
  $2 (Debian: $1)"
}

# need_r SET R-PACKAGE[>=VERSION]...: R packages that R can load.  Without R
# there is no R to ask: all of them are missing, and come from Debian along
# with Debian's R, so one apt-get run installs R and them together.
need_r() {
  want "$1" || return 0
  shift
  if [ $have_r = 1 ]; then
    absent=$(r_absent "$@")
  else
    absent=$*
  fi
  for a in $absent; do
    name=${a%%>=*}
    what="R package $name"
    [ "$name" = "$a" ] || what="$what (${a#*>=} or later)"
    missing_r="$missing_r $name"
    # Debian's r-cran packages serve Debian's R only.
    if [ $debian_r = 1 ] && ! is_cran_only "$name"; then
      add_missing "r-cran-$(echo "$name" | tr 'A-Z' 'a-z')" "$what"
    elif [ $debian_r = 1 ]; then
      missing_cran="$missing_cran $name"
      missing_what="$missing_what
  $what (CRAN)"
    else
      missing_what="$missing_what
  $what"
    fi
  done
}

is_cran_only() { case $cran_only in *" $1 "*) return 0 ;; esac; return 1; }

# The arguments (NAME or NAME>=VERSION) that R cannot load at that version,
# one a line; all of them when R itself fails.
r_absent() {
  "$R" --vanilla --slave -e 'for (a in commandArgs(TRUE)) {
      p <- sub(">=.*", "", a); v <- sub("^[^>]*(>=)?", "", a)
      ok <- suppressWarnings(requireNamespace(p, quietly = TRUE)) &&
        (!nzchar(v) || utils::packageVersion(p) >= v)
      if (!ok) cat(a, "\n", sep = "")
    }' --args "$@" 2>/dev/null || printf '%s\n' "$@"
}

# The R packages a DESCRIPTION field names (NAME, or NAME>=VERSION where it
# asks for one), base R's own left out.  A field runs on over the lines that
# start with white space.
description_packages() {
  awk -v f="$1" -v base="R base compiler datasets graphics grDevices grid methods parallel splines stats stats4 tcltk tools utils" '
    BEGIN { n = split(base, b, " "); for (i = 1; i <= n; i++) skip[b[i]] = 1 }
    /^[^ \t]/ { on = index($0, f ":") == 1; if (on) sub(/^[^:]*:/, "") }
    on { s = s "," $0 }
    END {
      gsub(/[ \t]/, "", s); n = split(s, a, ",")
      for (i = 1; i <= n; i++) {
        p = a[i]; v = ""
        if (match(p, /\(>=[^)]*\)/)) v = substr(p, RSTART + 3, RLENGTH - 4)
        sub(/\(.*/, "", p)
        if (p != "" && !(p in skip)) print (v == "" ? p : p ">=" v)
      }
    }' DESCRIPTION
}
r_version=$(sed -n 's/^Depends:.*R *(>= *\([0-9.]*\)).*/\1/p' DESCRIPTION)
r_version=${r_version:-3.6.0}

r_runs() { "$R" --vanilla --slave -e "quit(status = getRversion() < '$r_version')"; }
r_cxx() { "$R" CMD config CXX17 2>/dev/null | awk '{ print $1 }'; }
r_headers() { for d in $("$R" CMD config --cppflags 2>/dev/null | tr ' ' '\n' | sed -n 's/^-I//p'); do
  [ -f "$d/R.h" ] && return 0; done; return 1; }
# Debian's python3-* packages serve the system's Python, whichever python3
# comes first on PATH (a virtualenv's, pyenv's).
# TDQ_PYTHON3 names another (the script's own tests give a stand-in).
system_python() { "${TDQ_PYTHON3:-/usr/bin/python3}" "$@"; }
compiles() { # compiles COMPILER HEADER: COMPILER finds HEADER
  printf '#include <%s>\n' "$2" | "$1" -x c++ -std=gnu++17 -fsyntax-only - ; }

# One look at everything the sets need; sets missing (Debian packages),
# missing_r (R packages, for install.packages where apt cannot help) and
# missing_what (each missing piece, for the message).
check_all() {
  missing="" missing_r="" missing_cran="" missing_what=""
  have_r=0 debian_r=1
  if command -v "$R" >/dev/null 2>&1 && "$R" RHOME >/dev/null 2>&1; then
    have_r=1
    [ "$("$R" RHOME 2>/dev/null)" = /usr/lib/R ] || debian_r=0
  fi

  need r r-base-dev "R ($r_version or later)" r_runs
  if want r && [ $have_r = 1 ]; then
    need r g++ "the C++ compiler R builds packages with ($(r_cxx))" command -v "$(r_cxx)"
    need r r-base-dev "R's headers (R.h, where R CMD config --cppflags points)" r_headers
  fi
  # shellcheck disable=SC2046 # one word per package
  need_r r $(description_packages Depends) $(description_packages Imports) $(description_packages LinkingTo)

  need check qpdf "qpdf" command -v qpdf
  need check pandoc "pandoc" command -v pandoc
  # shellcheck disable=SC2046
  need_r check codetools $(description_packages Suggests)
  # make site
  need_r check pkgdown
  # the image readers' tests read files written by the fields' own tools
  need check python3-tifffile "tifffile (Python 3)" system_python -c 'import numpy, tifffile'
  need check python3-nibabel "nibabel (Python 3)" system_python -c 'import nibabel'
  need check python3-astropy "astropy (Python 3)" system_python -c 'import astropy.io.fits'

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

  need cross g++-aarch64-linux-gnu "the aarch64 cross compiler" command -v aarch64-linux-gnu-g++
  need cross qemu-user "qemu-aarch64" command -v qemu-aarch64
  need cross g++-mingw-w64-x86-64 "the Windows cross compiler" command -v x86_64-w64-mingw32-g++
  need cross googletest "GoogleTest's sources (/usr/src/googletest)" test -f /usr/src/googletest/CMakeLists.txt

  # One line for each thing a benchmark compares with.
  need bench libbenchmark-dev "Google Benchmark" compiles g++ benchmark/benchmark.h
  need_r bench sandwich
  need bench python3-astropy "astropy (Python 3)" system_python -c 'import astropy'
  need bench python3-photutils "photutils (Python 3)" system_python -c 'import photutils'
  # photutils finds its peaks with scipy, which Debian only recommends
  need bench python3-scipy "scipy (Python 3)" system_python -c 'import scipy.ndimage'

  # Debian puts the daemons in /usr/sbin, which a user's PATH may lack.
  need slurm munge "munge (munged)" sh -c 'command -v munged || test -x /usr/sbin/munged'
  need slurm slurmctld "Slurm's controller (slurmctld)" sh -c 'command -v slurmctld || test -x /usr/sbin/slurmctld'
  need slurm slurmd "Slurm's node daemon (slurmd)" sh -c 'command -v slurmd || test -x /usr/sbin/slurmd'
  need slurm slurm-client "Slurm's commands (srun, sbatch, squeue, scancel)" sh -c 'command -v srun && command -v sbatch && command -v scancel'

  need fresh debootstrap "debootstrap" sh -c 'command -v debootstrap || test -x /usr/sbin/debootstrap'

  missing=$(printf '%s\n' $missing | sort -u | tr '\n' ' ')
  missing=${missing% }
  missing=${missing# }
}

report() { # report SET...: names what is missing and how to install it; fails
  echo "tdqS4 ($*) needs what is missing here:" >&2
  printf '%s\n' "$missing_what" | awk 'NF && !seen[$0]++' >&2
  if [ -n "$missing" ] && [ -n "$asked" ]; then
    echo "apt-get install did not provide it (asked for:$asked)." >&2
  elif [ -n "$missing" ] && command -v apt-get >/dev/null 2>&1; then
    sudo=""
    [ "$(id -u)" = 0 ] || sudo="sudo "
    echo "On Debian or Ubuntu, install it with: ${sudo}apt-get install $missing" >&2
  fi
  if [ -n "$missing_r" ] && { [ $debian_r = 0 ] || ! command -v apt-get >/dev/null 2>&1; }; then
    [ $have_r = 1 ] || echo "Install R ($r_version or later) first, from the system's packages or from CRAN." >&2
    r_list=$(printf '"%s", ' $missing_r | sed 's/, $//')
    echo "The R packages install from R itself: $R -e 'install.packages(c($r_list))'" >&2
  elif [ -n "$missing_cran" ]; then
    r_list=$(printf '"%s", ' $missing_cran | sed 's/, $//')
    echo "Debian has no package of them; from CRAN: $R -e 'install.packages(c($r_list))'" >&2
  fi
  exit 1
}

# The R packages still missing, from CRAN, where R is there to install
# them; then one more look.
install_cran() {
  [ -n "$missing_r" ] && [ $have_r = 1 ] || return 0
  r_list=$(printf '"%s", ' $missing_r | sed 's/, $//')
  echo "installing from CRAN:$missing_r"
  # R's own profiles name the CRAN mirror (Debian's R sets one; a user's
  # ~/.Rprofile may set another), so R starts with them; CRAN_REPO, where
  # set, names another.
  "$R" --no-save --no-restore --slave -e "repos <- Sys.getenv('CRAN_REPO')
    if (!nzchar(repos)) repos <- getOption('repos')
    if (any(repos == '@CRAN@')) stop('no CRAN mirror is set: set CRAN_REPO, or options(repos) in ~/.Rprofile')
    install.packages(c($r_list), repos = repos)" || true
  check_all
}

check_all
[ -z "$missing$missing_r" ] && exit 0
if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
  export DEBIAN_FRONTEND=noninteractive
  asked=""
  # What one install brings can show more to install (R, once there, is
  # asked for the packages' versions): install until a look finds nothing
  # missing, or nothing apt-get has not been asked for already.
  while [ -n "$missing" ]; do
    new=""
    for p in $missing; do
      case " $asked " in *" $p "*) ;; *) new="$new $p" ;; esac
    done
    [ -n "$new" ] || break
    [ -n "$asked" ] || apt-get update -qq
    echo "installing:$new"
    apt-get install -y -qq --no-install-recommends $new
    asked="$asked$new"
    check_all
  done
  [ -z "$missing" ] && install_cran
  [ -z "$missing$missing_r" ] && exit 0
  report "$@"
fi
asked=""
report "$@"
