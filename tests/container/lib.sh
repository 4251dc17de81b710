# Sourced by the container tests: the package as CPack builds it, and Debian trees booted by
# systemd-nspawn with systemd as their PID 1 on a machine that may have no host systemd and no
# system bus (--register=no --keep-unit, each container in cgroups of the test's own in both
# hierarchies, so that they can be removed afterwards). The callers run under set -euo pipefail:
# every function here ends with its own status, never with a stray one of a test inside it.

# How a test reports: step prints a step's heading; problem a failed check, which fails the test
# at its end (`fail` is 1 then); a command that fails the script (set -e) says which.
fail=0
step() { echo "== $*"; }
problem() { echo "FAIL: $*"; fail=1; }
trap 'echo "failed at line $LINENO: $BASH_COMMAND" >&2' ERR

# until_ok TENTHS COMMAND...: waits up to TENTHS tenths of a second for COMMAND to succeed.
until_ok() {
  local n=$1
  shift
  for _ in $(seq 1 "$n"); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

# ct_package BUILD_DIR VERSION OUT_DIR: builds the .deb into OUT_DIR and prints its file name.
ct_package() {
  local deb=vmkiln_${2}_amd64.deb
  cpack --config "$1/CPackConfig.cmake" -B "$3" >"$3.log" 2>&1 || { cat "$3.log" >&2; return 1; }
  [ -f "$3/$deb" ] || { echo "no $deb" >&2; return 1; }
  echo "$deb"
}

# ct_prepare BUILD_DIR SOURCE_DIR VERSION DIR [cluster]: the package in DIR/deb, the tiny guest in
# DIR/guest and the tree of scripts/build-systemd-container.sh (of that kind) at DIR/tree/root; sets
# CT_DEB to the package's file name and CT_LOWER to the tree itself.
ct_prepare() {
  CT_DEB=$(ct_package "$1" "$3" "$4/deb")
  bash "$2/scripts/build-tiny-guest.sh" "$4/guest"
  bash "$2/scripts/build-systemd-container.sh" "$4/tree" ${5:+"$5"}
  CT_LOWER=$(readlink -f "$4/tree/root")
}

# ct_boot DIR CGROUP NSPAWN_OPTION...: boots the tree mounted at DIR/root in the background, nspawn
# in the cgroup CGROUP, its output in DIR/nspawn.log; sets CT_NSPAWN to nspawn's pid and CT_LEADER
# to the container's systemd once it runs (fails after 30 s without it). The container's systemd
# runs on the unified control group hierarchy alone and may call bpf(2), so that it enforces the
# units' device policies (DevicePolicy=, DeviceAllow=) and IP address lists as on a host: on the
# host's v1 devices hierarchy, which nspawn mounts read-only, it could not.
ct_boot() {
  local dir=$1 cg=$2 h l
  shift 2
  for h in systemd unified; do
    if [ -d "/sys/fs/cgroup/$h" ]; then mkdir -p "/sys/fs/cgroup/$h/$cg"; fi
  done
  (
    for h in systemd unified; do
      if [ -d "/sys/fs/cgroup/$h/$cg" ]; then echo $BASHPID >"/sys/fs/cgroup/$h/$cg/cgroup.procs"; fi
    done
    SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1 exec systemd-nspawn -b -D "$dir/root" --register=no --keep-unit \
      --bind=/dev/net/tun --capability=CAP_NET_ADMIN --system-call-filter=bpf --console=read-only "$@"
  ) >"$dir/nspawn.log" 2>&1 </dev/null &
  CT_NSPAWN=$!
  CT_LEADER=
  for _ in $(seq 1 600); do
    # ps finds no child of nspawn in its first moments (and says so with status 1).
    l=$(ps -o pid= --ppid "$CT_NSPAWN" | tr -d ' ' | head -n1 || true)
    if [ -n "$l" ] && [ "$(cat "/proc/$l/comm" 2>/dev/null)" = systemd ]; then
      CT_LEADER=$l
      return 0
    fi
    sleep 0.05
  done
  return 1
}

# ct_booted LEADER: the container's systemd has finished booting (running, or degraded).
ct_booted() {
  case $(nsenter -t "$1" -a systemctl is-system-running 2>/dev/null) in
    running | degraded) return 0 ;;
  esac
  return 1
}

# ct_poweroff LEADER: asks the container's systemd to power it off, when it still runs.
ct_poweroff() {
  if [ -n "$1" ] && kill -0 "$1" 2>/dev/null; then
    nsenter -t "$1" -a systemctl poweroff >/dev/null 2>&1 || true
  fi
  return 0
}

# ct_remove NSPAWN CGROUP ROOT: waits up to 30 s for nspawn's end (then kills it), removes the
# cgroups (nspawn leaves empty supervisor and payload cgroups under its own without a host
# systemd) and unmounts the tree ROOT.
ct_remove() {
  local h
  if [ -n "$1" ]; then
    for _ in $(seq 1 300); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$1" 2>/dev/null || true
  fi
  for h in systemd unified; do
    if [ -d "/sys/fs/cgroup/$h/$2" ]; then find "/sys/fs/cgroup/$h/$2" -depth -type d -exec rmdir {} \; 2>/dev/null || true; fi
  done
  umount "$3" 2>/dev/null || true
  return 0
}
