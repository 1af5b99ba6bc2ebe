#!/bin/sh
# check-log.sh 00check.log: passes an R CMD check whose only finding is the
# NOTE that the design requires (the library registers no native routines:
# R finds each entry point by name through .C).  Any ERROR, any WARNING and
# any other NOTE fails, with the findings printed.
set -u
log=$1
if [ ! -f "$log" ]; then
  echo "r-check: no $log"
  exit 1
fi
awk '
  function flush() {
    if (item != "" && !(item ~ /checking compiled code \.\.\. NOTE$/ && only_registration)) {
      print item; printf "%s", body; bad = 1
    }
    item = ""; body = ""
  }
  /^\* / {
    flush()
    if ($0 ~ /\.\.\. *(NOTE|WARNING|ERROR)$/) { item = $0; only_registration = 1 }
    next
  }
  item != "" {
    body = body $0 "\n"
    if ($0 !~ /^$|^File .*tdqS4\.(so|dll).*:$|^ *Found no calls to: .*R_registerRoutines.*R_useDynamicSymbols.*$|^It is good practice to register native routines and to disable symbol$|^search\.$|^See .*Writing portable packages.* manual\.$/)
      only_registration = 0
  }
  END { flush(); exit bad }
' "$log"
status=$?
if [ $status != 0 ]; then
  echo "r-check: R CMD check found the problems above (see $log)"
  exit 1
fi
grep '^Status:' "$log"
