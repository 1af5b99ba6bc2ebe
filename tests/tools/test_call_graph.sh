#!/bin/sh
# test_call_graph.sh [SCRIPT]: tools/call-graph.R on small R/ folders of
# its own.  A cycle across two concerns is printed with the calls that close
# it and fails; one among the files a concern is split into (a prefix before
# a "-") is allowed; a function passed as a value is a use, a local variable
# that shares a function's name is not.
set -eu
top=$(cd "$(dirname "$0")/../.." && pwd)
script=${1:-$top/tools/call-graph.R}
case $script in /*) ;; *) script=$PWD/$script ;; esac
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# fit.R -> check.R by a call, check.R -> fit.R by a function passed as a
# value; fit.R calls peaks.R, which names `fit_one` only as a local
# variable (taken for a call, it would join the cycle); start.R and
# start-swaps.R call each other.
mkdir -p "$tmp/cycle"
cat > "$tmp/cycle/fit.R" <<'R'
fit_one <- function(x) check_args(x)
fit_many <- function(xs) lapply(peaks(xs), fit_one)
R
cat > "$tmp/cycle/check.R" <<'R'
.limit <- 10
check_args <- function(x) if (x > .limit) vapply(x, fit_one, 0) else x
R
cat > "$tmp/cycle/peaks.R" <<'R'
peaks <- function(z) { fit_one <- z * 2; fit_one + 1 }
R
cat > "$tmp/cycle/start.R" <<'R'
start <- function(z) swap(peaks(z))
start_again <- function(z) z
R
cat > "$tmp/cycle/start-swaps.R" <<'R'
swap <- function(z) start_again(z)
R

if Rscript "$script" "$tmp/cycle" > "$tmp/out.txt" 2>&1; then fail "a cycle across concerns passed"; fi
grep -q '^cycle 1: 2 files$' "$tmp/out.txt" ||
  fail "the cycle across concerns is not the first, of two files (a local variable taken for a call?)"
grep -q 'check.R fit.R' "$tmp/out.txt" || fail "the cycle's files are not named"
grep -q 'check_args -> fit_one' "$tmp/out.txt" || grep -q 'fit_one -> check_args' "$tmp/out.txt" ||
  fail "no call that closes the cycle is named"
grep -q 'one concern, "start": allowed' "$tmp/out.txt" || fail "the start's own cycle is not allowed"
grep -q '1 cycle across concerns' "$tmp/out.txt" || fail "the count of cycles across concerns is wrong"

# the same without check.R's call back: no cycle but the start's
sed -i 's/vapply(x, fit_one, 0)/x/' "$tmp/cycle/check.R"
Rscript "$script" "$tmp/cycle" > "$tmp/out.txt" 2>&1 || fail "only a split concern's cycle failed"
grep -q 'check.R' "$tmp/out.txt" && fail "a cycle that was cut is still printed"

[ "$failures" -eq 0 ] && echo "call-graph: all cases pass" || { echo "call-graph: $failures failures" >&2; exit 1; }
