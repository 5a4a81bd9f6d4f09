#!/usr/bin/env bash
# Runs the set-up commands of the README in a fresh Debian 12 minbase root, as on a new
# machine, to catch a set-up script that only works where something it forgets to install
# is already there. As root, from any directory:
#
#   scripts/fresh-check.sh [options] [COMMAND]
#
# The committed HEAD of this checkout is cloned into /root/tideload of a root that debootstrap
# makes from this machine's own apt sources (read at run time), and COMMAND runs there as root
# by `bash -lc` with a clean environment. Without COMMAND: `./scripts/demo.sh`, then the Slurm
# test (tests/test_slurm.py, with the checkout under /root, mode 0700), whose skip fails here.
#
#   --work DIR     the check's own directory (default build/fresh-check): the root (DIR/root),
#                  the pristine minbase tarball and the downloaded .debs (DIR/cache, kept for
#                  the next run), the logs (DIR/logs)
#   --no-slurm     the demo alone
#   --root-only    only make the minbase root's tarball in the cache, when it is not there yet
#                  (.ci/run does it while the tests run), and run nothing
#   --refresh      debootstrap again instead of unpacking the cached tarball
#   --keep         keep the root at the end (unmounted), for a look; the next run removes it
#   --timeout S    COMMAND's time limit in seconds (default 2400)
#
# The root gets the machine's apt sources and resolv.conf, an /etc/hosts as the Debian
# installer writes it, a policy-rc.d that stops apt from starting services, and mounts of its
# own: proc, sysfs (read-only), a /dev of a few device nodes with its own devpts and shm, a
# tmpfs /tmp, the machine's cgroup hierarchy read-only (slurmd needs one), and the .deb cache.
# On exit, for any reason, the processes still running inside the root are stopped by their
# PIDs and every mount under it is unmounted, deepest first, and checked gone. Each step is
# timed; the last lines say PASS or FAIL with the step, and the times.
# Exit status: 0 pass, 1 fail, 2 usage, 3 something could not be unmounted.
# shellcheck disable=SC2317  # the functions are called through run_step and the traps
set -uo pipefail
# One block, which bash reads whole before it runs: a change to this file during a run (a
# checkout, an edit) cannot change what the run does.
{
usage() { sed -n '2,/^# Exit status/p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }

cd "$(dirname "$0")/.." || exit 2
repo=$(pwd -P)
work_arg=build/fresh-check slurm=1 root_only=0 refresh=0 keep=0 timeout_s=2400
while [ $# -gt 0 ]; do
  case "$1" in
    --work) work_arg=${2:?--work needs a directory}; shift 2 ;;
    --no-slurm) slurm=0; shift ;;
    --root-only) root_only=1; shift ;;
    --refresh) refresh=1; shift ;;
    --keep) keep=1; shift ;;
    --timeout) timeout_s=${2:?--timeout needs seconds}; shift 2 ;;
    -h|--help) usage ;;
    --) shift; break ;;
    -*) echo "fresh-check: unknown option $1" >&2; usage ;;
    *) break ;;
  esac
done
[ $# -le 1 ] || usage
case "$timeout_s" in ''|*[!0-9]*) echo "fresh-check: --timeout needs seconds" >&2; exit 2 ;; esac
[ "$(id -u)" -eq 0 ] || { echo "fresh-check: must run as root (debootstrap, chroot, mount)" >&2; exit 2; }
git -C "$repo" rev-parse --verify -q HEAD >/dev/null || { echo "fresh-check: $repo has no commit to clone" >&2; exit 2; }

# The default command, run inside the root: the demo, then (unless --no-slurm) the Slurm test
# of the clone, on the tideload that the demo built, against a server of its own; its skip (77)
# fails here, where everything it needs is installed. Each says how long it took.
# shellcheck disable=SC2016  # expanded inside the root
demo_command='./scripts/demo.sh || exit 1
echo "fresh-check: the demo took $SECONDS s"'
# shellcheck disable=SC2016
slurm_command='t=$SECONDS
. scripts/common.sh && ensure_packages "${SLURM_TEST_PACKAGES[@]}" || exit 1
scripts/mariadb-sandbox.sh start "$PWD/build/slurm-sandbox" >/dev/null || exit 1
python3 tests/test_slurm.py "$PWD" "$PWD/build/tideload" "$PWD/build/slurm-sandbox" "$PWD/build/slurm"
status=$?
scripts/mariadb-sandbox.sh stop "$PWD/build/slurm-sandbox"
[ "$status" -eq 0 ] || exit 1
echo "fresh-check: the Slurm test took $((SECONDS - t)) s"'
if [ $# -eq 1 ]; then
  cmd=$1 what=$1
elif [ "$slurm" -eq 1 ]; then
  cmd="$demo_command
$slurm_command" what='./scripts/demo.sh, then the Slurm test'
else
  cmd=$demo_command what=./scripts/demo.sh
fi

. scripts/common.sh
ensure_packages "${FRESH_CHECK_PACKAGES[@]}" || { echo "fresh-check: cannot install ${FRESH_CHECK_PACKAGES[*]}" >&2; exit 2; }

# --- the work directory: absolute, plain, and this script's own
case "$work_arg" in *[[:space:]]*|'') echo "fresh-check: --work needs a path without blanks" >&2; exit 2 ;; esac
mkdir -p -- "$work_arg" || exit 2
work=$(cd -- "$work_arg" && pwd -P) || exit 2
case "$work" in
  /|/bin|/boot|/dev|/etc|/home|/lib*|/media|/mnt|/opt|/proc|/root|/run|/sbin|/srv|/sys|/tmp|/usr|/usr/*|/var|/var/tmp|"$repo")
    echo "fresh-check: refusing the work directory $work" >&2; exit 2 ;;
esac
if [ ! -e "$work/.fresh-check" ] && [ -n "$(ls -A -- "$work")" ]; then
  echo "fresh-check: $work is not empty and was not made by this script (no .fresh-check): refusing" >&2
  exit 2
fi
touch "$work/.fresh-check"
exec 9>"$work/.lock"
flock -n 9 || { echo "fresh-check: another run is using $work" >&2; exit 2; }

suite=bookworm
root=$work/root
cache=$work/cache
logs=$work/logs
mkdir -p "$cache/debs/partial" "$logs"
tarball=$cache/$suite-minbase.tar
started=$SECONDS
step=setup
times=()
cmd_pid='' tail_pid=''

# What the script says goes to its standard error as it was at the start (fd 7), also while a
# step's output goes to the step's log.
exec 7>&2
log() { printf 'fresh-check: %s\n' "$*" >&7; }

# The mount points under $root, deepest first (from /proc/self/mountinfo; \040 etc. decoded).
mounts_under_root() {
  local mp
  while read -r _ _ _ _ mp _; do
    mp=$(printf '%b' "$mp")
    case "$mp" in "$root"|"$root"/*) printf '%s\n' "$mp" ;; esac
  done </proc/self/mountinfo | awk '{ print length($0) "\t" $0 }' | sort -rn | cut -f2-
}

# The PIDs of the processes whose root directory is $root or below it: started by this check.
pids_in_root() {
  local p r
  find /proc -mindepth 2 -maxdepth 2 -regex '/proc/[0-9]+/root' -printf '%h %l\n' 2>/dev/null |
    while read -r p r; do
      case "$r" in "$root"|"$root"/*) echo "${p#/proc/}" ;; esac
    done
}

stop_processes() {
  local pids p left
  pids=$(pids_in_root)
  [ -n "$pids" ] || return 0
  log "still running inside the root after step '$step' (stopped now, by PID):"
  for p in $pids; do
    printf '  %s %s\n' "$p" "$(tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null | cut -c1-150)" >&7
  done
  for p in $pids; do kill -TERM "$p" 2>/dev/null; done
  for _ in $(seq 1 100); do
    left=
    for p in $pids; do kill -0 "$p" 2>/dev/null && left+=" $p"; done
    [ -z "$left" ] && return 0
    sleep 0.1
  done
  for p in $left; do kill -KILL "$p" 2>/dev/null; done
  sleep 0.5
}

unmount_all() {
  local mp bad=0
  for mp in $(mounts_under_root); do
    umount -- "$mp" 2>/dev/null || umount -l -- "$mp" 2>/dev/null || { log "cannot unmount $mp"; bad=1; }
  done
  if [ -n "$(mounts_under_root)" ]; then
    log "mounts left under $root:"
    mounts_under_root >&7
    bad=1
  fi
  return $bad
}

remove_root() {
  # Only below the checked work directory, and never across a mount (none is left: checked
  # before every call).
  rm -rf --one-file-system -- "$root"
}

cleanup() {
  local status=$? t0=$SECONDS p
  trap - EXIT INT TERM HUP
  [ -d "$root" ] && stop_processes
  # timeout (outside the root) and the log's tail, when the run was interrupted
  for p in $cmd_pid $tail_pid; do kill -TERM "$p" 2>/dev/null; done
  if ! unmount_all; then
    log "FAIL: could not unmount everything under $root (root kept)"
    exit 3
  fi
  [ "$keep" -eq 1 ] || remove_root
  [ "$step" = setup ] || log "clean-up $((SECONDS - t0))s: nothing mounted under $root$([ "$keep" -eq 1 ] || echo ', root removed'); total $((SECONDS - started))s"
  exit "$status"
}
trap cleanup EXIT
trap 'log "interrupted during step $step"; exit 130' INT
trap 'log "terminated during step $step"; exit 143' TERM HUP

# run_step NAME FUNCTION: times a step; its output goes to logs/NAME.log (the command's is
# also shown as it comes); on failure says FAIL and exits 1.
run_step() {
  local sname=$1 t0=$SECONDS rc
  shift
  step=$sname
  log "step $sname"
  if [ "$sname" = command ]; then
    "$@"
    rc=$?
  else
    "$@" >"$logs/$sname.log" 2>&1
    rc=$?
  fi
  times+=("$sname $((SECONDS - t0))s")
  if [ "$rc" -ne 0 ]; then
    [ "$sname" = command ] || tail -n 25 "$logs/$sname.log" >&7
    [ "$rc" -eq 124 ] && [ "$sname" = command ] && log "the command ran past --timeout $timeout_s s"
    log "FAIL at step '$sname' (exit $rc) after $((SECONDS - started))s; log $logs/$sname.log"
    log "times: ${times[*]}"
    exit 1
  fi
}

# The URI of this machine's apt source that carries $suite (deb822 or one-line form).
host_mirror() {
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk -v s="$suite" '/^URIs:/ { u = $2 } /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == s) { print u; exit } }
                       /^$/ { u = "" }' "$f"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk -v s="$suite" '$1 == "deb" { i = 2; if ($2 ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
                                     if ($(i + 1) == s) { print $i; exit } }' "$f"
  done
}

make_root() {
  remove_root
  if [ "$refresh" -eq 0 ] && [ -s "$tarball" ]; then
    echo "unpacking the cached pristine root $tarball"
    mkdir -p "$root" && tar -C "$root" --numeric-owner -xpf "$tarball"
    return
  fi
  local mirror
  mirror=$(host_mirror | head -n 1)
  [ -n "$mirror" ] || { echo "no apt source for $suite on this machine"; return 1; }
  echo "debootstrap --variant=minbase $suite $root $mirror"
  debootstrap --variant=minbase "$suite" "$root" "$mirror" || return 1
  # The pristine root, before anything is changed in it, for the next run (and for the base
  # image of the image test).
  tar -C "$root" --numeric-owner -cpf "$tarball.partial" . && mv "$tarball.partial" "$tarball"
}

prepare_root() {
  cp -L /etc/resolv.conf "$root/etc/resolv.conf"
  # The machine's apt sources replace debootstrap's one line (the same mirror, with the
  # updates and security suites the machine has).
  rm -f "$root/etc/apt/sources.list"
  local f n=0
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    cp "$f" "$root$f" && n=$((n + 1))
  done
  [ "$n" -gt 0 ] || { echo "this machine has no apt sources to copy"; return 1; }
  # The installer writes /etc/hosts (no package owns it); without it mariadb-install-db cannot
  # resolve the host's name.
  if [ ! -s "$root/etc/hosts" ]; then
    printf '127.0.0.1\tlocalhost\n127.0.1.1\t%s\n\n::1\tlocalhost ip6-localhost ip6-loopback\nff02::1\tip6-allnodes\nff02::2\tip6-allrouters\n' \
      "$(hostname)" >"$root/etc/hosts"
  fi
  printf '#!/bin/sh\n# fresh-check: no service starts inside the check root\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
  chmod 755 "$root/usr/sbin/policy-rc.d"
  # A throwaway root: dpkg need not sync every file.
  echo force-unsafe-io >"$root/etc/dpkg/dpkg.cfg.d/fresh-check-unsafe-io"
}

# do_mount TARGET MOUNT-ARGS...: mounts inside the root only, and makes the mount private.
do_mount() {
  local target=$1
  shift
  case "$target" in "$root"/*) ;; *) echo "refusing to mount outside the root: $target"; return 1 ;; esac
  mount "$@" "$target" || return 1
  mount --make-private "$target"
}

mount_root() {
  do_mount "$root/proc" -t proc proc || return 1
  do_mount "$root/sys" -t sysfs -o ro sysfs || return 1
  # A /dev of its own: a few device nodes bound from the machine's, not its disks.
  do_mount "$root/dev" -t tmpfs -o mode=755,size=16m,nosuid tmpfs || return 1
  local d mp
  for d in null zero full random urandom tty; do
    touch "$root/dev/$d" && do_mount "$root/dev/$d" --bind "/dev/$d" || return 1
  done
  mkdir -p "$root/dev/pts" "$root/dev/shm"
  do_mount "$root/dev/pts" -t devpts -o newinstance,ptmxmode=0666,mode=0620,gid=5 devpts || return 1
  ln -s pts/ptmx "$root/dev/ptmx"
  do_mount "$root/dev/shm" -t tmpfs -o mode=1777,nosuid,nodev tmpfs || return 1
  ln -s /proc/self/fd "$root/dev/fd"
  ln -s /proc/self/fd/0 "$root/dev/stdin"
  ln -s /proc/self/fd/1 "$root/dev/stdout"
  ln -s /proc/self/fd/2 "$root/dev/stderr"
  do_mount "$root/tmp" -t tmpfs -o mode=1777,nosuid,nodev tmpfs || return 1
  # The machine's cgroup hierarchy, read-only, as a machine has one mounted (slurmd does not
  # start without it).
  if mountpoint -q /sys/fs/cgroup; then
    mount --rbind /sys/fs/cgroup "$root/sys/fs/cgroup" || return 1
    mount --make-rprivate "$root/sys/fs/cgroup"
    for mp in $(mounts_under_root); do
      case "$mp" in "$root/sys/fs/cgroup"|"$root/sys/fs/cgroup/"*) mount -o remount,bind,ro "$mp" || return 1 ;; esac
    done
  fi
  do_mount "$root/var/cache/apt/archives" --bind "$cache/debs" || return 1
  mount | grep -F " $root" || true
}

clone_repo() {
  echo "$repo at $(git -C "$repo" rev-parse --short HEAD)"
  git clone -q -- "$repo" "$root/root/tideload"
}

# The command writes into its log file, not into a pipe: a process it leaves running with
# that output open cannot hold this script up. The log is shown as it grows; `wait` returns
# when a signal comes.
run_command() {
  local rc
  : >"$logs/command.log"
  timeout --kill-after=30 "$timeout_s" env -i HOME=/root TERM="${TERM:-dumb}" LANG=C.UTF-8 \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    chroot "$root" /bin/bash -lc "cd /root/tideload || exit 1
$cmd" </dev/null >"$logs/command.log" 2>&1 7>&- 9>&- &
  cmd_pid=$!
  tail -n +1 -f --pid="$cmd_pid" "$logs/command.log" &
  tail_pid=$!
  wait "$cmd_pid"
  rc=$?
  cmd_pid=
  wait "$tail_pid"
  tail_pid=
  return "$rc"
}

# What an earlier run left when it died without its clean-up.
stop_processes
unmount_all || exit 3

if [ "$root_only" -eq 1 ]; then
  [ "$refresh" -eq 0 ] && [ -s "$tarball" ] && { log "the root's tarball is there: $tarball"; exit 0; }
  log "work directory $work: the root's tarball only"
  run_step root make_root
  log "the root's tarball is made after $((SECONDS - started))s: $tarball"
  exit 0
fi
log "work directory $work, $repo at $(git -C "$repo" rev-parse --short HEAD): $what"
run_step root make_root
run_step prepare prepare_root
run_step mount mount_root
run_step clone clone_repo
run_step command run_command
# What the command left running is listed and stopped: a set-up script should stop what it
# starts.
left=$(pids_in_root | wc -w)
stop_processes
[ "$left" -eq 0 ] || log "the command left $left process(es) running, listed above"
log "PASS after $((SECONDS - started))s in a fresh $suite root"
log "times: ${times[*]}"
exit 0
}
