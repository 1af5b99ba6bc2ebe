#!/bin/sh
# test_slurm_cluster.sh: tools/slurm-cluster.sh down stops the processes
# that its `up` recorded, by their ids, and no other: an id that now
# belongs to another process (its command line does not name the
# cluster's directory) is left alone, one that has gone is passed over,
# and the cluster's directory and its record in build/slurm are removed.
# No Slurm is needed: the daemons are stand-ins.
set -eu
top=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
dir=$(mktemp -d /tmp/tdqS4-slurm.XXXXXX)
other=""
cleanup() {
  [ -z "$other" ] || kill "$other" 2>/dev/null || true
  rm -rf "$work" "$dir"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

mkdir -p "$work/build/slurm"
echo "$dir" >"$work/build/slurm/dir"
: >"$work/build/slurm/env"
# A daemon of the cluster's own (its command names the directory), a
# process that is not (the id came back to another), and an id that has
# gone.
cp "$(command -v sleep)" "$dir/stand-in-slurmd"
"$dir/stand-in-slurmd" 60 &
ours=$!
sleep 60 &
other=$!
sh -c 'exit 0' &
gone=$!
wait "$gone" || true
printf 'munged %s\nslurmctld %s\nslurmd %s\n' "$gone" "$other" "$ours" >"$dir/pids"

(cd "$work" && sh "$top/tools/slurm-cluster.sh" down) 2>"$work/err" || fail "down failed: $(cat "$work/err")"
sleep 0.2
if kill -0 "$ours" 2>/dev/null; then fail "the cluster's own daemon ($ours) still runs"; kill "$ours"; fi
kill -0 "$other" 2>/dev/null || fail "another process ($other) was stopped"
[ ! -e "$dir" ] || fail "the cluster's directory $dir is still there"
[ ! -e "$work/build/slurm/dir" ] && [ ! -e "$work/build/slurm/env" ] || fail "build/slurm still names the cluster"
# Nothing up: down says nothing and succeeds.
(cd "$work" && sh "$top/tools/slurm-cluster.sh" down) 2>"$work/err" || fail "down with no cluster failed"

if [ $failures = 0 ]; then
  echo "slurm-cluster.sh: all cases pass"
else
  echo "slurm-cluster.sh: $failures failures" >&2
  exit 1
fi
