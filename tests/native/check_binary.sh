#!/bin/sh
# check_binary.sh LIBRARY
#
# Checks a built tdqS4 library as the host sees it, for Linux (ELF, x86-64
# or aarch64) and Windows (PE, x86-64) builds alike:
#  - it exports exactly the ten entry points, by their exact names, and
#    nothing else of the library's own;
#  - it runs no code of its own at load: no static constructors, and not
#    linked with crtfastmath, whose constructor would switch the whole R
#    process to flushing subnormals to zero;
#  - it contains no fused multiply-add instruction, whatever flags built it.
# The binutils of the library's own target are used: aarch64-linux-gnu-*
# for an aarch64 library, x86_64-w64-mingw32-* for a DLL.
set -u
so=$1
fail=0
expected="gauss ssqgauss fderiv outerprod outerprodtriangular outerproddiagonal inner_sandwich inner_sandwichFile newResidualFile addResidualFile"
want=$(printf '%s\n' $expected | sort)

# What the file is, from its own header: ELF's e_machine, or a PE's "MZ".
magic=$(od -An -c -N4 "$so" | tr -d ' ')
case $magic in
  177ELF)
    case $(od -An -tu2 -j18 -N2 "$so" | tr -d ' ') in
      62) format=elf64-x86-64 prefix= ;;
      183) format=elf64-littleaarch64 prefix=aarch64-linux-gnu- ;;
      *) format=elf-other prefix= ;;
    esac ;;
  MZ*) format=pei-x86-64 prefix=x86_64-w64-mingw32- ;;
  *) format=unknown prefix= ;;
esac
# The host's own binutils read its own builds; a cross build needs its
# target's.
[ "$format" = elf64-littleaarch64 ] && [ "$(uname -m)" = aarch64 ] && prefix=
OBJDUMP=${prefix}objdump
NM=${prefix}nm
for t in "$OBJDUMP" "$NM"; do
  if ! command -v "$t" >/dev/null 2>&1; then
    echo "FAIL $so ($format): $t is needed to read it"
    exit 1
  fi
done

case $format in
  pei-x86-64)
    # The export table of the DLL: the names after "[Ordinal/Name Pointer] Table".
    exported=$($OBJDUMP -p "$so" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
      sed -n 's/^[[:space:]]*\[ *[0-9]*\] *\([^ ]*\)$/\1/p' | sort)
    ;;
  elf*)
    exported=$($NM -D --defined-only "$so" | awk '$2 == "T" || $2 == "W" || $2 == "i" { print $3 }' |
      grep -v -x -e _init -e _fini | sort)
    others=$($NM -D --defined-only "$so" | awk '$2 != "T" && $2 != "W" && $2 != "i" { print $3 }' |
      grep -v -x -e __bss_start -e _edata -e _end)
    if [ -n "$others" ]; then
      echo "FAIL $so exports data symbols: $(echo $others)"
      fail=1
    fi
    ;;
  *)
    echo "FAIL $so: not a library this check knows (format '$format')"
    exit 1
    ;;
esac
if [ "$exported" != "$want" ]; then
  echo "FAIL exports of $so"
  echo "  exported: $(echo $exported)"
  echo "  expected: $(echo $want)"
  fail=1
fi

# The C++ runtime's own start-up (a DLL links libstdc++ statically, as
# Rtools does) is not the library's.
ctors=$($NM "$so" 2>/dev/null | sed -n 's/.*_GLOBAL__sub_I_\([^ ]*\)$/\1/p' |
  grep -v -E '^_Z(N9__gnu_cxx|St|NSt|NKSt)' | sort -u)
if [ -n "$ctors" ]; then
  echo "FAIL $so has static constructors: $(echo $ctors)"
  fail=1
fi
if $NM "$so" 2>/dev/null | grep -q -w 'set_fast_math'; then
  echo "FAIL $so is linked with crtfastmath (-ffast-math at link time), which makes R flush subnormals to zero"
  fail=1
fi

case $format in
  elf64-littleaarch64)
    # Scalar and Advanced SIMD fused forms, and SVE's predicated ones.
    pattern='^(fn?madd|fn?msub|fmla|fmls|fn?mad|fn?msb|fnmla|fnmls)(\.|$)' ;;
  *)
    pattern='^v?f(n)?m(add|sub)[0-9a-z]*$' ;;
esac
fused=$($OBJDUMP -d --no-show-raw-insn "$so" | awk -F'\t' 'NF >= 2 { split($2, w, " "); print w[1] }' |
  grep -c -E "$pattern")
if [ "$fused" != 0 ]; then
  echo "FAIL $so contains $fused fused multiply-add instructions:"
  $OBJDUMP -d --no-show-raw-insn "$so" | awk -F'\t' 'NF >= 2 { split($2, w, " "); print w[1] }' |
    grep -E "$pattern" | sort | uniq -c | head -n 5
  fail=1
fi

[ $fail = 0 ] && echo "ok $so ($format)"
exit $fail
