#!/bin/sh
# test_install_deps.sh [SCRIPT]: tools/install-deps.sh on a machine it has
# to fill, with stand-ins for apt-get, id and R.  R lives in /usr/bin beside
# the tools the script uses, so PATH holds only links to those tools and the
# stand-ins.  The stand-in apt-get records what it is asked for and
# "installs" it: R appears when it is asked for r-base-dev, an R package
# when it is asked for its r-cran package, a command when asked for the
# package of that name; so what the script asks for after R arrived is
# really asked in the same run.
set -eu
top=$(cd "$(dirname "$0")/../.." && pwd)
script=${1:-$top/tools/install-deps.sh}
case $script in /*) ;; *) script=$PWD/$script ;; esac
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0

fail() { echo "FAIL: $case_: $*" >&2; failures=$((failures + 1)); }

# A DESCRIPTION whose fields run over several lines, with versions, base R's
# packages and names in both cases.
mkdir "$tmp/work"
cat >"$tmp/work/DESCRIPTION" <<'EOF'
Package: fixture
Version: 1.0
Depends: R (>= 3.6.0), methods
Imports: alpha, beta.gamma (>= 1.2),
    graphics,
    Delta
Suggests: eps (>= 3.0.0),
    zeta
Config/testthat/edition: 3
EOF
imports="r-cran-alpha r-cran-beta.gamma r-cran-delta"
suggests="pandoc qpdf r-cran-codetools r-cran-eps r-cran-pkgdown r-cran-zeta"

# setup UID R(yes|no) INSTALLED WITHHELD: a new stand-in machine.  INSTALLED
# are the Debian packages already there; WITHHELD, those apt-get says it
# installs but that do not appear.
setup() {
  rm -rf "$tmp/m" && mkdir -p "$tmp/m/bin" "$tmp/m/include" && : >"$tmp/m/apt.log"
  m=$tmp/m
  for t in sh sed awk tr sort grep cat cp chmod; do ln -s "$(command -v $t)" "$m/bin/$t"; done
  : >"$m/include/R.h"
  printf '#!/bin/sh\necho "$@" >/dev/null\n' >"$m/bin/g++"
  # the system's Python, with every module the checks import
  printf '#!/bin/sh\nexit 0\n' >"$m/python3"
  printf '#!/bin/sh\n[ "$1" = -u ] && echo %s\n' "$1" >"$m/bin/id"
  printf '%s\n' $3 >"$m/installed"
  printf '%s\n' $4 >"$m/withheld"
  cat >"$m/R" <<EOF
#!/bin/sh
# R: its home, its configuration, and for an expression with --args the
# arguments (NAME or NAME>=VERSION) whose r-cran package is not installed.
case "\$1" in
  RHOME) echo /usr/lib/R ;;
  CMD) case "\$3" in CXX17) echo "g++ -std=gnu++17" ;; --cppflags) echo "-I$m/include" ;; esac ;;
  *) after=no
     for a in "\$@"; do
       if [ \$after = yes ]; then
         grep -q -x "r-cran-\$(echo "\${a%%>=*}" | tr 'A-Z' 'a-z')" "$m/installed" || echo "\$a"
       fi
       [ "\$a" = --args ] && after=yes
     done ;;
esac
exit 0
EOF
  cat >"$m/bin/apt-get" <<EOF
#!/bin/sh
echo "\$*" >>"$m/apt.log"
[ "\$1" = install ] || exit 0
for p in "\$@"; do
  case \$p in -*|install) continue ;; esac
  grep -q -x "\$p" "$m/withheld" && continue
  echo "\$p" >>"$m/installed"
  case \$p in
    r-base-dev) cp "$m/R" "$m/bin/R" ;;
    r-cran-*) ;;
    *) printf '#!/bin/sh\n' >"$m/bin/\$p" && chmod +x "$m/bin/\$p" ;;
  esac
done
EOF
  [ "$2" = no ] || cp "$m/R" "$m/bin/R"
  chmod +x "$m/R" "$m/python3" "$m/bin/"*
}

# run SET...: the script from the package's top, on the stand-in machine.
run() {
  rc=0
  (cd "$tmp/work" && env -i PATH="$m/bin" HOME="$tmp" TDQ_PYTHON3="$m/python3" /bin/sh "$script" "$@") >"$m/out" 2>"$m/err" || rc=$?
}

# What apt-get was asked to install, sorted, on one line.
asked() { awk '$1 == "install" { for (i = 2; i <= NF; i++) if ($i !~ /^-/) print $i }' "$m/apt.log" | sort | tr '\n' ' ' | sed 's/ $//'; }
words() { printf '%s\n' "$@" | sort | tr '\n' ' ' | sed 's/ $//'; }

expect_asked() { # expect_asked DEBIAN-PACKAGE...
  want=$(words "$@")
  [ "$(asked)" = "$want" ] || fail "apt-get was asked for [$(asked)], not [$want]"
}

# One run on a machine without R installs R and, in the same run, every
# package the set needs; a second run finds nothing to install.
for sets in "r" "r check"; do
  case_="R missing, root, $sets"
  setup 0 no "" ""
  run $sets
  [ $rc = 0 ] || fail "exit status $rc: $(cat "$m/err")"
  [ -x "$m/bin/R" ] || fail "R was not installed"
  expected="r-base-dev $imports"
  [ "$sets" = r ] || expected="$expected $suggests"
  # shellcheck disable=SC2086 # one word per package
  expect_asked $expected
  : >"$m/apt.log"
  run $sets
  if [ $rc != 0 ] || [ -s "$m/apt.log" ]; then
    fail "the second run asked apt-get for [$(asked)] (exit status $rc)"
  fi
done

case_="R there, one Import missing"
setup 0 yes "r-base-dev r-cran-alpha r-cran-beta.gamma" ""
run r
[ $rc = 0 ] || fail "exit status $rc: $(cat "$m/err")"
expect_asked r-cran-delta

# What apt-get says it installed but is still not there is named, once.
case_="still missing after apt-get"
setup 0 yes "r-base-dev r-cran-alpha r-cran-beta.gamma" "r-cran-delta"
run r
[ $rc = 1 ] || fail "exit status $rc, not 1"
grep -q 'R package Delta' "$m/err" || fail "the message does not name Delta: $(cat "$m/err")"
expect_asked r-cran-delta

# A package Debian does not have is asked of CRAN, not of apt-get, and
# named with the command that installs it when it still is not there.
case_="CRAN only"
setup 0 yes "r-base-dev r-cran-alpha r-cran-beta.gamma r-cran-delta" ""
sed 's/^    zeta/    zeta, RNifti/' "$tmp/work/DESCRIPTION" >"$tmp/DESCRIPTION.cran"
cp "$tmp/work/DESCRIPTION" "$tmp/DESCRIPTION.plain"
cp "$tmp/DESCRIPTION.cran" "$tmp/work/DESCRIPTION"
run r check
cp "$tmp/DESCRIPTION.plain" "$tmp/work/DESCRIPTION"
[ $rc = 1 ] || fail "exit status $rc, not 1"
grep -q 'r-cran-rnifti' "$m/apt.log" && fail "apt-get was asked for r-cran-rnifti"
grep -q 'installing from CRAN: *RNifti' "$m/out" || fail "CRAN was not asked: $(cat "$m/out")"
grep -q -F 'install.packages(c("RNifti"))' "$m/err" || fail "the message does not say how: $(cat "$m/err")"

# Not root: nothing is installed; every piece is named, and one command
# installs them all.
case_="not root, R missing"
setup 1000 no "" ""
run r check
[ $rc = 1 ] || fail "exit status $rc, not 1"
[ ! -s "$m/apt.log" ] || fail "apt-get was called: $(cat "$m/apt.log")"
for piece in "R (3.6.0 or later)" "R package alpha" "R package beta.gamma (1.2 or later)" "R package Delta" \
  "qpdf" "pandoc" "R package codetools" "R package eps (3.0.0 or later)" "R package zeta" \
  "R package pkgdown"; do
  grep -q -F "  $piece" "$m/err" || fail "the message does not name $piece"
done
command=$(sed -n 's/.*sudo apt-get install //p' "$m/err")
# shellcheck disable=SC2086
[ "$(words $command)" = "$(words r-base-dev $imports $suggests)" ] ||
  fail "the command installs [$command]: $(cat "$m/err")"

if [ $failures = 0 ]; then
  echo "install-deps.sh: all cases pass"
else
  echo "install-deps.sh: $failures failures" >&2
  exit 1
fi
