#!/bin/sh
# Puts the tables of the last benchmark runs into the pages that show them.
# A page marks each table it shows with the file that holds it,
#     <!-- bench/results/NAME.md -->
#     ...
#     <!-- end -->
# and everything between the two markers is replaced by that file, so that
# the figures on the page are always those of a run.  A marked file that
# no run has written yet leaves its table as it stands.
#   sh bench/update-tables.sh [PAGE ...]
set -eu
[ $# -gt 0 ] || set -- vignettes/articles/*.Rmd
for page in "$@"; do
  grep -q '^<!-- bench/results/[A-Za-z0-9_-]*\.md -->$' "$page" || continue
  tmp="$page.tmp.$$"
  awk '
    function fail(msg) { print FILENAME ": " msg > "/dev/stderr"; bad = 1; exit 1 }
    skip && /^<!-- end -->$/ { skip = 0 }
    !skip { print }
    /^<!-- bench\/results\/[A-Za-z0-9_-]*\.md -->$/ {
      table = $2
      if ((getline line < table) <= 0) next
      print ""; print line
      while ((getline line < table) > 0) print line
      close(table); print ""; skip = 1
    }
    END { if (!bad && skip) fail("a table marker without its <!-- end -->") }
  ' "$page" > "$tmp" || { rm -f "$tmp"; exit 1; }
  if cmp -s "$tmp" "$page"; then rm -f "$tmp"; else mv "$tmp" "$page"; echo "updated $page"; fi
done
