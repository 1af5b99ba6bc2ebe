#!/bin/sh
# slurm-cluster.sh up|down|run COMMAND...: a one-node Slurm cluster on this
# machine, for the study's scheduler test.
#   up    installs what is missing (install-deps.sh slurm), writes the
#         cluster's files in a directory of its own, starts munged,
#         slurmctld and slurmd, waits until srun and sbatch work, and
#         writes the variables that reach it (SLURM_CONF, USER) to
#         build/slurm/env, for `. build/slurm/env`
#   down  cancels the cluster's jobs and stops the daemons that `up`
#         started, each by the id it recorded, then removes its directory
#   run   up, then COMMAND with the cluster's variables, then down, on
#         every exit; where the cluster cannot start, COMMAND still runs,
#         with the reason in TDQ_SLURM_UNAVAILABLE (the test skips on it,
#         or fails under CI=true)
# Run from the package's top directory.  Nothing outside the cluster's
# directory is written but build/slurm; the machine's own munge key, Slurm
# configuration and any daemons already running are left alone: the
# cluster has its own key, socket, ports and files.  The machine has no
# systemd to rely on, so the daemons run in the foreground of background
# processes whose ids are the daemons' own.
set -eu
top=$(pwd)
state=$top/build/slurm
PATH=$PATH:/usr/sbin:/sbin
export PATH

say() { echo "slurm-cluster: $*" >&2; }

# The cluster's directory holds sockets, whose paths must stay under the
# kernel's 108 bytes: it lives under /tmp, and build/slurm/dir names it.
cluster_dir() { [ -f "$state/dir" ] && cat "$state/dir"; }

# A TCP port that nothing on this machine listens on, from FIRST up (at
# most 100 tried).
free_port() {
  p=$1
  while [ "$p" -lt $(($1 + 100)) ]; do
    hex=$(printf '%04X' "$p")
    if ! awk -v h=":$hex" '$4 == "0A" && substr($2, length($2) - 4) == h { f = 1 } END { exit !f }' \
      /proc/net/tcp /proc/net/tcp6 2>/dev/null; then
      case " ${taken:-} " in *" $p "*) ;; *) echo "$p"; return ;; esac
    fi
    p=$((p + 1))
  done
  say "no free port from $1 to $p"
  return 1
}

# The cgroup v1 hierarchies that proctrack/cgroup and task/cgroup need.  On
# cgroup v1 (this kind of machine: freezer, cpuset, memory mounted under
# /sys/fs/cgroup) the cluster tracks a job's processes by cgroup, so that
# a cancelled job's processes all end, however they were started.  Where
# no cgroups are mounted, slurmd refuses to start whatever the plugins, so
# it is pointed at a stand-in directory and tracks a job by its process
# group instead.
cgroup_setup() {
  if [ -d /sys/fs/cgroup/freezer ] && [ -f /sys/fs/cgroup/freezer/cgroup.procs ] &&
    [ -f /sys/fs/cgroup/memory/cgroup.procs ] && [ -f /sys/fs/cgroup/cpuset/cgroup.procs ]; then
    cgroup_mount=/sys/fs/cgroup proctrack=proctrack/cgroup task=task/cgroup
    # The hierarchies' directories that slurmd will make for the node, to
    # remove at the end (those already there are another's).
    for h in /sys/fs/cgroup/*/; do
      [ -e "${h}slurm_$node" ] || echo "${h}slurm_$node" >>"$dir/cgroups"
    done
  else
    cgroup_mount=$dir/cgroup proctrack=proctrack/pgid task=task/none
    mkdir -p "$cgroup_mount/freezer" "$cgroup_mount/cpuset" "$cgroup_mount/memory"
    say "no cgroup v1 hierarchies mounted: jobs tracked by process group ($cgroup_mount stands in)"
  fi
}

# The cluster's ports, and its node's name, which is also the name of the
# node's cgroups (slurm_NAME): unique to the cluster, so that two clusters
# on one machine (two work trees) never share a job's cgroup.
pick_ports() {
  taken=""
  ctld_port=$(free_port 6817) || return 1
  taken=$ctld_port
  slurmd_port=$(free_port $((ctld_port + 1))) || return 1
  node=tdq$slurmd_port
}

write_config() {
  cpus=$(nproc 2>/dev/null || echo 2)
  [ "$cpus" -le 4 ] || cpus=4
  # Half the memory, so that the node never claims more than there is
  # (slurmd would drain it); a job asking for none gets 1 GB a CPU, not
  # the whole node, which would keep every other job waiting.
  mem=$(awk '/^MemTotal:/ { print int($2 / 2048) }' /proc/meminfo)
  user=$(id -un)
  cat >"$dir/slurm.conf" <<EOF
ClusterName=tdqs4
SlurmctldHost=$(hostname -s)(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
SlurmUser=$user
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$dir/munge.socket
StateSaveLocation=$dir/ctld
SlurmdSpoolDir=$dir/slurmd
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/slurmd.pid
SlurmctldLogFile=$dir/slurmctld.log
SlurmdLogFile=$dir/slurmd.log
ProctrackType=$proctrack
TaskPlugin=$task
MpiDefault=none
ReturnToService=2
SchedulerType=sched/backfill
SchedulerParameters=batch_sched_delay=0
SelectType=select/cons_tres
SelectTypeParameters=CR_Core_Memory
DefMemPerCPU=1024
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
SlurmctldTimeout=30
SlurmdTimeout=30
InactiveLimit=0
KillWait=5
MinJobAge=2
NodeName=$node NodeAddr=127.0.0.1 CPUs=$cpus RealMemory=$mem State=UNKNOWN
PartitionName=tdqs4 Nodes=$node Default=YES MaxTime=INFINITE State=UP
EOF
  cat >"$dir/cgroup.conf" <<EOF
CgroupPlugin=cgroup/v1
CgroupMountpoint=$cgroup_mount
ConstrainCores=no
ConstrainRAMSpace=no
ConstrainDevices=no
EOF
}

# start NAME COMMAND...: COMMAND in the background, its id recorded.
start() {
  name=$1
  shift
  "$@" </dev/null >"$dir/$name.out" 2>&1 &
  echo "$name $!" >>"$dir/pids"
}

# Waits until COMMAND... succeeds, for at most SECONDS; fails otherwise.
wait_for() {
  seconds=$1
  shift
  i=0
  while ! "$@" >/dev/null 2>&1; do
    i=$((i + 1))
    [ $i -le $((seconds * 5)) ] || return 1
    sleep 0.2
  done
}

# The last lines of the cluster's logs, for a failure's message.
logs() {
  for f in "$dir"/*.out "$dir"/*.log; do
    [ -s "$f" ] && { echo "--- $f"; tail -n 5 "$f"; }
  done 2>/dev/null
}

node_idle() { [ "$(sinfo -h -n "$node" -o %t 2>/dev/null)" = idle ]; }
batch_runs() {
  out=$dir/sbatch-check.out
  rm -f "$out"
  sbatch -Q --wait -o "$out" --wrap 'echo ok' >/dev/null 2>&1 && grep -q ok "$out"
}

up() {
  if running; then
    say "a cluster is up already in $dir; make slurm-down stops it"
    return 0
  fi
  # What a cluster that ended without `down` (the machine restarted, the
  # script killed) left behind.
  [ -z "$(cluster_dir)" ] || down
  sh tools/install-deps.sh slurm || return 1
  mkdir -p "$state"
  dir=$(mktemp -d /tmp/tdqS4-slurm.XXXXXX)
  echo "$dir" >"$state/dir"
  # munged's socket is reached through this directory by every user's
  # jobs and commands.
  chmod 755 "$dir"
  mkdir -p "$dir/ctld" "$dir/slurmd"
  : >"$dir/pids"
  pick_ports || return 1
  cgroup_setup
  write_config
  SLURM_CONF=$dir/slurm.conf
  USER=$(id -un)
  export SLURM_CONF USER
  printf 'SLURM_CONF=%s\nUSER=%s\nexport SLURM_CONF USER\n' "$SLURM_CONF" "$USER" >"$state/env"

  # A key of the cluster's own, readable by its user alone, as munged asks.
  dd if=/dev/urandom of="$dir/munge.key" bs=1024 count=1 2>/dev/null
  chmod 600 "$dir/munge.key"
  start munged munged -F --force --socket="$dir/munge.socket" --key-file="$dir/munge.key" \
    --pid-file="$dir/munged.pid" --log-file="$dir/munged.log" --seed-file="$dir/munged.seed"
  if ! wait_for 10 test -S "$dir/munge.socket"; then
    say "munged did not start"; logs >&2; return 1
  fi
  start slurmctld slurmctld -D -i -f "$SLURM_CONF"
  start slurmd slurmd -D -N "$node" -f "$SLURM_CONF"
  if ! wait_for 30 node_idle; then
    say "the node did not come up: $(sinfo -h -N -o '%N %t %E' 2>&1 | head -n 3)"
    logs >&2; return 1
  fi
  if ! wait_for 20 srun -Q -t 1 true; then
    say "srun does not run a job"; logs >&2; return 1
  fi
  if ! batch_runs; then
    say "sbatch does not run a batch job"; logs >&2; return 1
  fi
  say "up: one node, $cpus CPUs, ports $ctld_port and $slurmd_port, in $dir (. build/slurm/env to use it)"
}

# The recorded process ID if it still runs the command that was started
# there (its command line names the cluster's directory), so that an id
# that came back to another process is never signalled.
ours() {
  [ -r "/proc/$1/cmdline" ] && tr '\0' ' ' <"/proc/$1/cmdline" | grep -q -F "$dir"
}

# A cluster that `up` started here, with its controller still running.
running() {
  dir=$(cluster_dir) || return 1
  pid=$(awk '$1 == "slurmctld" { print $2 }' "$dir/pids" 2>/dev/null)
  [ -n "$pid" ] && ours "$pid" && [ -f "$state/env" ]
}

# stop NAME...: SIGTERM to each named daemon that is still the one
# started, then waits for all of them; SIGKILL to any still there after 15 s.
stop() {
  pids=""
  for name in "$@"; do
    pid=$(awk -v n="$name" '$1 == n { print $2 }' "$dir/pids")
    if [ -n "$pid" ] && ours "$pid"; then
      kill -TERM "$pid" 2>/dev/null || true
      pids="$pids $pid"
    fi
  done
  [ -n "$pids" ] || return 0
  if ! wait_for 15 sh -c "for p in $pids; do kill -0 \$p 2>/dev/null && exit 1; done; exit 0"; then
    for pid in $pids; do
      if ours "$pid"; then
        say "process $pid did not stop on SIGTERM: killed"
        kill -KILL "$pid" 2>/dev/null || true
      fi
    done
  fi
}

down() {
  dir=$(cluster_dir) || return 0
  if [ -f "$dir/slurm.conf" ]; then
    SLURM_CONF=$dir/slurm.conf
    export SLURM_CONF
    # The jobs first, so that no job step outlives its slurmd.
    if [ -n "$(squeue -h -o %i 2>/dev/null)" ]; then
      scancel --full --user="$(id -un)" >/dev/null 2>&1 || true
      wait_for 20 sh -c '[ -z "$(squeue -h -o %i 2>/dev/null)" ]' || say "jobs still listed after scancel"
    fi
  fi
  # The two Slurm daemons together (each takes about 2 s to shut down),
  # then munged, which both need until they end.
  if [ -f "$dir/pids" ]; then
    stop slurmd slurmctld
    stop munged
  fi
  # The node's cgroups, empty once its jobs have ended (a cgroup is
  # removed by rmdir, innermost first, and only when no process is in it).
  if [ -f "$dir/cgroups" ]; then
    while read -r g; do
      if [ -d "$g" ]; then find "$g" -depth -type d -exec rmdir {} \; 2>/dev/null || true; fi
    done <"$dir/cgroups"
  fi
  # Only the directory that `up` made, under /tmp, is removed.
  case $dir in /tmp/tdqS4-slurm.*) rm -rf "$dir" ;; esac
  rm -f "$state/dir" "$state/env"
  [ -n "${quiet:-}" ] || say "down"
}

case ${1:-} in
  up) up || { rc=$?; down; exit $rc; } ;;
  down) down ;;
  run)
    shift
    # A cluster of `make slurm-up` is used as it is, and left up.
    if running; then
      say "using the cluster that is up in $dir"
      . "$state/env"
      exec "$@"
    fi
    # Quietly, so that COMMAND's last line (the R suite's summary) stays
    # the last line of the run; anything that goes wrong is still said.
    trap 'quiet=1 down' EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    if reason=$(up 2>&1); then
      echo "$reason" >&2
      . "$state/env"
    else
      echo "$reason" >&2
      TDQ_SLURM_UNAVAILABLE=$(printf '%s\n' "$reason" | tail -n 20)
      export TDQ_SLURM_UNAVAILABLE
    fi
    rc=0
    "$@" || rc=$?
    exit $rc
    ;;
  *) echo "usage: sh tools/slurm-cluster.sh up|down|run COMMAND..." >&2; exit 2 ;;
esac
