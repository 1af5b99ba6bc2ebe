#!/bin/sh
# Puts the table of the last benchmark run (bench/results/table.md) into the
# README's Benchmarks section, between its two markers.
#   sh bench/update-readme.sh [TABLE [README]]
set -eu
table=${1:-bench/results/table.md}
readme=${2:-README.md}
grep -q '^<!-- bench-table -->$' "$readme" && grep -q '^<!-- /bench-table -->$' "$readme" || {
  echo "$readme has no <!-- bench-table --> ... <!-- /bench-table --> markers" >&2; exit 1; }
tmp="$readme.tmp.$$"
awk -v table="$table" '
  /^<!-- \/bench-table -->$/ { skip = 0 }
  !skip { print }
  /^<!-- bench-table -->$/ { print ""; while ((getline line < table) > 0) print line; print ""; skip = 1 }
' "$readme" > "$tmp"
mv "$tmp" "$readme"
echo "put $table into $readme"
