#!/bin/sh
# test_update_tables.sh [SCRIPT]: bench/update-tables.sh on pages of its
# markers, in a scratch copy of the bench/results layout.  A table whose
# file a run wrote is replaced whole; one whose file is missing stays; a
# page without markers, or with every table current, is not rewritten; a
# marker left open fails and leaves the page as it was.
set -eu
top=$(cd "$(dirname "$0")/../.." && pwd)
script=${1:-$top/bench/update-tables.sh}
case $script in /*) ;; *) script=$PWD/$script ;; esac
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

cd "$tmp"
mkdir -p bench/results
printf '| a | b |\n| --- | --- |\n| 1 | 2 |\n\nnote under the table\n' > bench/results/fit-table.md
cat > page.Rmd <<'PAGE'
Text before.

<!-- bench/results/fit-table.md -->

| a | b |
| --- | --- |
| old | old |

<!-- end -->

Between.
<!-- bench/results/never-run.md -->
| kept | as it was |
<!-- end -->
After.
PAGE
cat > want.Rmd <<'PAGE'
Text before.

<!-- bench/results/fit-table.md -->

| a | b |
| --- | --- |
| 1 | 2 |

note under the table

<!-- end -->

Between.
<!-- bench/results/never-run.md -->
| kept | as it was |
<!-- end -->
After.
PAGE
printf 'No tables here.\n' > plain.Rmd
touch -d '2000-01-01' plain.Rmd

sh "$script" page.Rmd plain.Rmd > out.txt || fail "a page of two tables was refused"
cmp -s page.Rmd want.Rmd || { fail "the tables are not as the runs wrote them"; diff want.Rmd page.Rmd >&2 || true; }
grep -q 'updated page.Rmd' out.txt || fail "the page rewritten is not named"
[ "$(date -r plain.Rmd +%Y)" = 2000 ] || fail "a page without markers was rewritten"

cp page.Rmd again.Rmd
touch -d '2000-01-01' again.Rmd
sh "$script" again.Rmd > out.txt || fail "a current page was refused"
[ "$(date -r again.Rmd +%Y)" = 2000 ] || fail "a page whose tables are current was rewritten"

printf 'Top.\n<!-- bench/results/fit-table.md -->\n| a |\nno end\n' > open.Rmd
cp open.Rmd open-before.Rmd
if sh "$script" open.Rmd 2> err.txt; then fail "a marker without its end was accepted"; fi
grep -q 'without its <!-- end -->' err.txt || fail "the open marker is not named"
cmp -s open.Rmd open-before.Rmd || fail "the page of an open marker was changed"
[ -z "$(ls open.Rmd.tmp.* 2>/dev/null)" ] || fail "a temporary file was left"

[ "$failures" -eq 0 ] && echo "update-tables: all cases pass" || { echo "update-tables: $failures failures" >&2; exit 1; }
