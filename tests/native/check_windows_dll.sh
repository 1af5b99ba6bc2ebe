#!/bin/sh
# check_windows_dll.sh ROOT WORKDIR
#
# Cross-builds tdqS4.dll as R's Windows build links it (the objects, the
# package's src/tdqS4-win.def, R_alloc imported from R.dll) with Debian's
# mingw-w64 toolchain, and checks its export table: exactly the ten entry
# points.  The same objects linked the way R links a package without a .def
# file (every global symbol exported) must fail that check, so the check
# is known to see what the .def file prevents.
set -eu
root=$(cd "$1" && pwd)
work=$2
mkdir -p "$work"
work=$(cd "$work" && pwd)
cxx=x86_64-w64-mingw32-g++
for t in $cxx x86_64-w64-mingw32-dlltool x86_64-w64-mingw32-objdump x86_64-w64-mingw32-nm; do
  command -v $t >/dev/null 2>&1 || { echo "FAIL: $t is missing (Debian: g++-mingw-w64-x86-64)"; exit 1; }
done
srcs=$(sed -n '/^OBJECTS/,/^$/p' "$root/src/Makevars" | tr -d '\\' | tr ' \t' '\n\n' |
  grep '\.o$' | sed "s|\\.o\$|.cpp|; s|^|$root/src/|" | tr '\n' ' ')

# R.dll's side: an import library that holds just R_alloc.
printf 'LIBRARY R.dll\nEXPORTS\nR_alloc\n' > "$work/R.def"
x86_64-w64-mingw32-dlltool -d "$work/R.def" -l "$work/libR.dll.a"

rm -rf "$work/objects" && mkdir -p "$work/objects"
# shellcheck disable=SC2086
(cd "$work/objects" && $cxx -std=gnu++17 -O2 -Wall -c $srcs)
link="$cxx -shared -static-libgcc -static-libstdc++"
$link -o "$work/tdqS4.dll" "$root/src/tdqS4-win.def" "$work"/objects/*.o -L"$work" -lR.dll
$link -o "$work/all-symbols.dll" -Wl,--export-all-symbols "$work"/objects/*.o -L"$work" -lR.dll

sh "$root/tests/native/check_binary.sh" "$work/tdqS4.dll"
if sh "$root/tests/native/check_binary.sh" "$work/all-symbols.dll" >"$work/all-symbols.log"; then
  echo "FAIL: the DLL linked without tdqS4-win.def passes the export check"
  exit 1
fi
echo "ok: without tdqS4-win.def the DLL would export $(sed -n 's/^  exported: //p' "$work/all-symbols.log" | wc -w) names"
