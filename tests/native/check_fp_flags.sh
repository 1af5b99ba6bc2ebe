#!/bin/sh
# check_fp_flags.sh ROOT WORKDIR [COMPILER...]
#
# Builds the library as R would with the value-changing flags that people
# put in ~/.R/Makevars, one set at a time, with each compiler (default g++
# and clang++).  A set that the sources refuse must stop the build with an
# error that names the flag; any other set must build a library whose every
# result has the same bits as the build without it (flag_probe prints them).
set -u
root=$(cd "$1" && pwd)
work=$2
shift 2
compilers=${*:-g++ clang++}
mkdir -p "$work"
work=$(cd "$work" && pwd)

srcs=$(sed -n '/^OBJECTS/,/^$/p' "$root/src/Makevars" | tr -d '\\' | tr ' \t' '\n\n' |
  grep '\.o$' | sed "s|\\.o\$|.cpp|; s|^|$root/src/|" | tr '\n' ' ')

# compiler family|flags|expected: "same" or "refuses" and the word the
# error must show.
cases='gcc|-ffast-math|refuses -ffast-math
gcc|-Ofast|refuses -Ofast
gcc|-funsafe-math-optimizations|refuses -funsafe-math-optimizations
gcc|-freciprocal-math -fassociative-math -fno-signed-zeros -fno-trapping-math|refuses -fassociative-math
gcc|-freciprocal-math|refuses -freciprocal-math
gcc|-fno-signed-zeros|refuses -fno-signed-zeros
gcc|-ffinite-math-only|refuses -ffinite-math-only
gcc|-fsingle-precision-constant|refuses -fsingle-precision-constant
gcc|-fassociative-math|same
gcc|-fno-trapping-math|same
gcc|-fno-math-errno -frounding-math|same
clang|-ffast-math|refuses -ffast-math
clang|-Ofast|refuses -Ofast
clang|-ffp-model=fast|refuses -ffp-model=fast
clang|-ffinite-math-only|refuses -ffinite-math-only
clang|-fno-honor-nans -fno-honor-infinities|refuses -ffinite-math-only
clang|-funsafe-math-optimizations|same
clang|-freciprocal-math -fassociative-math -fno-signed-zeros -fno-trapping-math|same
clang|-freciprocal-math|same
clang|-fassociative-math -fno-signed-zeros|same
clang|-fapprox-func -fno-math-errno|same
clang|-fsingle-precision-constant|same'

fail=0
for cxx in $compilers; do
  if ! command -v "$cxx" >/dev/null 2>&1; then
    echo "FAIL $cxx: not found"
    fail=1
    continue
  fi
  case $("$cxx" --version 2>/dev/null | head -n 1) in
    *clang*) family=clang ;;
    *) family=gcc ;;
  esac
  dir=$work/$family
  mkdir -p "$dir/scratch"
  # As R builds a package: the user's CXXFLAGS compile the objects, and the
  # link sees only LDFLAGS.
  build() { # build OUT FLAGS...
    out=$1
    shift
    rm -rf "$out.objects" && mkdir -p "$out.objects" &&
      (cd "$out.objects" && "$cxx" -std=gnu++17 -O2 -fPIC -fvisibility=hidden "$@" -c $srcs) 2>"$out.log" &&
      "$cxx" -shared -o "$out" "$out.objects"/*.o 2>>"$out.log"
  }
  if ! build "$dir/plain.so" || ! "$cxx" -std=gnu++17 -O2 -rdynamic "$root/tests/native/flag_probe.cpp" \
      -o "$dir/flag_probe" -ldl 2>"$dir/probe.log"; then
    echo "FAIL $cxx: the plain build or the probe does not build:"
    cat "$dir/plain.so.log" "$dir/probe.log"
    fail=1
    continue
  fi
  "$dir/flag_probe" "$dir/plain.so" "$dir/scratch" >"$dir/plain.txt" || fail=1

  echo "$cases" | {
  i=0
  bad=0
  while IFS='|' read -r fam flags want; do
    [ "$fam" = "$family" ] || continue
    i=$((i + 1))
    so=$dir/case$i.so
    # A refused set needs only the header that refuses it, which every
    # source includes first.
    if [ "$want" != same ]; then
      # shellcheck disable=SC2086
      "$cxx" -std=gnu++17 -O2 $flags -fsyntax-only "$root/src/tdqS4.cpp" 2>"$so.log"
    else
      # shellcheck disable=SC2086
      build "$so" $flags
    fi
    if [ $? = 0 ]; then
      if [ "$want" != same ]; then
        echo "FAIL $cxx $flags: builds, but the sources must refuse it"
        bad=1
        continue
      fi
      "$dir/flag_probe" "$so" "$dir/scratch" >"$dir/case$i.txt"
      if ! cmp -s "$dir/plain.txt" "$dir/case$i.txt"; then
        echo "FAIL $cxx $flags: results differ from the plain build in:" \
          $(diff "$dir/plain.txt" "$dir/case$i.txt" | sed -n 's/^> \([^ ]*\).*/\1/p')
        bad=1
        continue
      fi
      echo "ok $cxx $flags: same bits"
    else
      word=${want#refuses }
      if [ "$want" = same ]; then
        echo "FAIL $cxx $flags: does not build:"
        head -n 5 "$so.log"
        bad=1
        continue
      elif ! grep -q "tdqS4 refuses.*$word" "$so.log"; then
        echo "FAIL $cxx $flags: refused, but no error names $word:"
        head -n 5 "$so.log"
        bad=1
        continue
      fi
      echo "ok $cxx $flags: refused ($(grep -o 'tdqS4 refuses [^ :(]*' "$so.log" | sort -u | tr '\n' ' '))"
    fi
  done
  exit $bad
  } || fail=1

  # -ffast-math in LDFLAGS links crtfastmath, which no source can refuse;
  # the binary check must catch it.
  "$cxx" -shared -ffast-math -o "$dir/fastmath-link.so" "$dir/plain.so.objects"/*.o
  if sh "$root/tests/native/check_binary.sh" "$dir/fastmath-link.so" | grep -q crtfastmath; then
    echo "ok $cxx: linked with -ffast-math, the binary check refuses the library"
  else
    echo "FAIL $cxx: linked with -ffast-math, the binary check does not notice"
    fail=1
  fi
done
exit $fail
