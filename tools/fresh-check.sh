#!/bin/sh
# fresh-check.sh: the README's first command as a newcomer runs it, on a new
# minimal Debian 12 (bookworm) that has only make: the project's HEAD cloned
# into it, `make demo` once (it must succeed and write the plot), then
# `tools/install-deps.sh r check native cross bench` twice: the first run
# installs the rest, the second must find nothing missing.
# fresh-check.sh --clean: undoes the mounts a killed run left, and removes
# what it left (make clean).
#
# The base system is made once with debootstrap, from the Debian mirror this
# machine's apt sources name (FRESH_MIRROR overrides it), and kept as a
# tarball; every run unpacks a new copy, since a tree reused from the last
# run keeps what that run installed.  Both live outside the source tree, in
# FRESH_DIR: R CMD build copies the whole package directory, build/
# included, before it leaves out what .Rbuildignore names, and it must never
# meet a system of gigabytes with /proc mounted in it.  The copy is removed
# after a run that passes, and kept after one that fails, for a look inside.
# The logs go to build/fresh-check.  Needs root, and debootstrap (installed
# if apt-get can); skipped, with a message, without them.
set -eu
cd "$(dirname "$0")/.."
top=$(pwd)
state=${FRESH_DIR:-/var/tmp/tdqS4-fresh}
base=$state/bookworm-minbase.tar
# one system for each working tree, so that trees check side by side
run=$state/tree-$(printf '%s' "$top" | cksum | cut -d ' ' -f 1)
root=$run/root
logs=$top/build/fresh-check
project=/root/tdqS4
sets="r check native cross bench"

# unmount DIR: every mount under DIR, innermost first.
unmount() {
  awk -v d="$1/" 'index($2, d) == 1 { print $2 }' /proc/mounts | sort -r |
    while read -r m; do umount "$m" 2>/dev/null || umount -l "$m"; done
}
if [ "${1:-}" = --clean ]; then
  if [ -d "$run" ]; then
    exec 9>"$run/lock"
    if ! flock -n 9; then
      echo "fresh-check: a check of this tree is running; its system is left alone" >&2
      exit 1
    fi
    unmount "$run"
    rm -rf --one-file-system "$run"
  fi
  exit 0
fi

say() { echo "fresh-check: $*"; }
if [ "$(id -u)" != 0 ]; then
  say "skipped: it needs root (debootstrap, mount, chroot)"
  exit 0
fi
if ! command -v debootstrap >/dev/null 2>&1; then
  if ! command -v apt-get >/dev/null 2>&1; then
    say "skipped: it needs debootstrap, and there is no apt-get to install it"
    exit 0
  fi
  sh tools/install-deps.sh fresh
fi

# The first mirror this machine's apt sources give for bookworm, in the
# one-line format (sources.list, *.list) or deb822 (*.sources).
host_mirror() {
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk '$1 == "deb" {
      i = 2
      if ($i ~ /^\[/) { while (i < NF && $i !~ /\]$/) i++; i++ }
      if ($(i + 1) == "bookworm") print $i
    }' "$f"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk 'function flush() {
        if (types ~ /(^| )deb( |$)/ && suites ~ /(^| )bookworm( |$)/ && enabled != "no") {
          n = split(uris, u, " "); for (i = 1; i <= n; i++) print u[i]
        }
        types = uris = suites = enabled = ""
      }
      /^[ \t]*$/ { flush(); next }
      /^#/ { next }
      { k = tolower($1); v = $0; sub(/^[^:]*:[ \t]*/, "", v) }
      k == "types:" { types = v }
      k == "uris:" { uris = v }
      k == "suites:" { suites = v }
      k == "enabled:" { enabled = tolower(v) }
      END { flush() }' "$f"
  done
}

passed=0 making_base=0
finish() {
  [ $making_base = 0 ] || unmount "$state/base"
  unmount "$run"
  if [ $passed = 1 ]; then
    rm -rf --one-file-system "$root"
  elif [ -d "$root" ]; then
    say "the system is kept for a look inside: chroot $root"
  fi
}
mkdir -p "$run" "$logs"
exec 9>"$run/lock"
if ! flock -n 9; then
  say "another fresh-check of this tree is running" >&2
  exit 1
fi
trap finish EXIT
trap 'exit 130' HUP INT TERM

exec 8>"$state/base.lock"
flock 8
if [ ! -f "$base" ]; then
  mirror=${FRESH_MIRROR:-$(host_mirror | head -n 1)}
  if [ -z "$mirror" ]; then
    say "skipped: this machine's apt sources name no mirror for Debian 12 (bookworm); set FRESH_MIRROR"
    exit 0
  fi
  say "making the base system from $mirror (once; kept in $base)"
  start=$(date +%s)
  making_base=1
  rm -rf --one-file-system "$state/base"
  if ! debootstrap --variant=minbase --include=make,ca-certificates bookworm "$state/base" "$mirror" \
    >"$logs/debootstrap.log" 2>&1; then
    tail -n 20 "$logs/debootstrap.log" >&2
    say "debootstrap failed (log: build/fresh-check/debootstrap.log)" >&2
    exit 1
  fi
  unmount "$state/base"
  tar -C "$state/base" --numeric-owner -cf "$base.part" . && mv "$base.part" "$base"
  rm -rf --one-file-system "$state/base"
  making_base=0
  say "base system made in $(($(date +%s) - start)) s"
fi
flock -u 8

unmount "$run"
rm -rf --one-file-system "$root"
mkdir "$root"
tar -C "$root" --numeric-owner -xf "$base"
# Name resolution, and the way this machine's apt reaches its mirror
# (proxies, the checks of a mirror's dates), are this machine's: copied in
# for the run, never part of the project.
rm -f "$root/etc/resolv.conf"
[ ! -f /etc/resolv.conf ] || cat /etc/resolv.conf >"$root/etc/resolv.conf"
# Certificates this machine trusts beyond Debian's own (a proxy's, a
# site's) let R in the new system reach CRAN over https as R here does.
if ls /usr/local/share/ca-certificates/*.crt >/dev/null 2>&1; then
  mkdir -p "$root/usr/local/share/ca-certificates"
  cp /usr/local/share/ca-certificates/*.crt "$root/usr/local/share/ca-certificates/"
  chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin update-ca-certificates >/dev/null 2>&1 || true
fi
apt-config dump 2>/dev/null |
  grep -E '^Acquire::((http|https|ftp)::Proxy|Check-Valid-Until |Check-Date )' \
    >"$root/etc/apt/apt.conf.d/90fresh-check-host" || true

head=$(git rev-parse HEAD)
[ -z "$(git status --porcelain --untracked-files=no)" ] ||
  say "checking HEAD ($head): what is not committed is not in it"
git clone --quiet "$top" "$root$project"
git -C "$root$project" checkout --quiet --detach "$head"

mount -t proc proc "$root/proc"
mount --bind /dev "$root/dev"
mount --bind /dev/pts "$root/dev/pts"

# in_chroot COMMAND: COMMAND in the project's clone, as root, in a login's
# plain environment (with this machine's proxy settings, if any).
in_chroot() {
  set -- /bin/sh -c "cd $project && $1"
  for v in http_proxy https_proxy no_proxy; do
    eval "val=\${$v:-}"
    # shellcheck disable=SC2154 # set by the eval
    [ -z "$val" ] || set -- "$v=$val" "$@"
  done
  chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"
}

say "make demo on the new system"
start=$(date +%s)
if ! in_chroot "make demo" >"$logs/demo.log" 2>&1; then
  tail -n 30 "$logs/demo.log" >&2
  say "FAILED: make demo on a fresh system (log: build/fresh-check/demo.log)" >&2
  exit 1
fi
demo_seconds=$(($(date +%s) - start))
if [ ! -s "$root$project/tdqS4-demo.png" ]; then
  say "FAILED: make demo succeeded but wrote no tdqS4-demo.png" >&2
  exit 1
fi
say "make demo: done in $demo_seconds s, tdqS4-demo.png written"

start=$(date +%s)
if ! in_chroot "sh tools/install-deps.sh $sets" >"$logs/deps.log" 2>&1; then
  tail -n 30 "$logs/deps.log" >&2
  say "FAILED: tools/install-deps.sh $sets (log: build/fresh-check/deps.log)" >&2
  exit 1
fi
say "tools/install-deps.sh $sets: done in $(($(date +%s) - start)) s"
if ! again=$(in_chroot "sh tools/install-deps.sh $sets" 2>&1) || [ -n "$again" ]; then
  printf '%s\n' "$again" >&2
  say "FAILED: a second tools/install-deps.sh $sets found something missing" >&2
  exit 1
fi
passed=1
say "passed: a second run finds nothing missing"
