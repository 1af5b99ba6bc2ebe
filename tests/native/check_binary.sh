#!/bin/sh
# Checks a built tdqS4.so as the host sees it:
#  - the dynamic symbol table defines exactly the entry points as functions,
#    by their exact names, and nothing else of the library's own;
#  - it runs no code of its own at load (no static constructors);
#  - it contains no fused multiply-add instruction, whatever flags built it.
set -u
so=$1
fail=0
expected="gauss ssqgauss fderiv outerprod outerprodtriangular outerproddiagonal inner_sandwich inner_sandwichFile newResidualFile addResidualFile"

exported=$(nm -D --defined-only "$so" | awk '$2 == "T" || $2 == "W" || $2 == "i" { print $3 }' |
  grep -v -x -e _init -e _fini | sort)
want=$(printf '%s\n' $expected | sort)
if [ "$exported" != "$want" ]; then
  echo "FAIL exports of $so"
  echo "  exported: $(echo $exported)"
  echo "  expected: $(echo $want)"
  fail=1
fi

others=$(nm -D --defined-only "$so" | awk '$2 != "T" && $2 != "W" && $2 != "i" { print $3 }' |
  grep -v -x -e __bss_start -e _edata -e _end)
if [ -n "$others" ]; then
  echo "FAIL $so exports data symbols: $(echo $others)"
  fail=1
fi

if nm "$so" 2>/dev/null | grep -q '_GLOBAL__sub_I'; then
  echo "FAIL $so has static constructors"
  fail=1
fi

case $(uname -m) in
  x86_64|i?86)
    fused=$(objdump -d --no-show-raw-insn "$so" | grep -c -E '\bv?f(n)?m(add|sub)[0-9a-z]*\b')
    if [ "$fused" != 0 ]; then
      echo "FAIL $so contains $fused fused multiply-add instructions"
      fail=1
    fi ;;
esac

[ $fail = 0 ] && echo "ok $so"
exit $fail
