#!/usr/bin/env bash
# The OCF resource agent ocf:vmkiln:guest under ocf-tester (Debian's resource-agents), against the
# tiny guest with the built launcher, in private network and mount namespaces of the test's own
# (where the agent starts the launcher detached, as on a host without systemd); before it, the
# agent's answers for parameters that name no guest or another one, and a frozen launcher.
# Usage: ocf_agent_test.sh VMKILN_BINARY SOURCE_DIR   (as root)
set -euo pipefail
vmkiln=$1 src=$2

if [ -z "${VMKILN_OCF_PRIVATE:-}" ]; then
  VMKILN_OCF_PRIVATE=1 exec unshare --net --mount --propagation private bash "$0" "$@"
fi

tmp=$(mktemp -d /tmp/vkocfXXXXXX)
trap 'pkill -KILL -f "$tmp/" 2>/dev/null || true; rm -rf "$tmp"' EXIT
chmod 755 "$tmp"  # QEMU runs as nobody
name=$(basename "$tmp")

# This namespace's own devices in /sys, its own run directories.
umount -l /sys
mount -t sysfs sysfs /sys
mkdir -p /run/vmkiln
mount -t tmpfs -o mode=0755 tmpfs /run/vmkiln
ip link set lo up
ip link add br0 type bridge
ip link set br0 up

bash "$src/scripts/build-tiny-guest.sh" "$tmp/guest"
qemu-img create -q -f qcow2 "$tmp/disk.qcow2" 16M
chmod 666 "$tmp/disk.qcow2"
cat >"$tmp/$name.yml" <<DEF
enable-kvm: false
ram: 256M
shutdown-timeout: 20
drives: [{file: $tmp/disk.qcow2, format: qcow2}]
nics: [{tap: {bridge: br0, mac-address: "52:54:00:00:0d:01"}}]
additional-args: [-kernel, $tmp/guest/vmlinuz, -initrd, $tmp/guest/initrd.img, -append, "console=ttyS0 quiet",
                  -serial, "file:$tmp/console.log"]
DEF

# The agent's vmkiln: the built one, its standard error (the launcher's lines, which the agent
# sends to a system log this namespace does not have) kept in vmkiln.log, shown when the test fails.
cat >"$tmp/vmkiln" <<WRAPPER
#!/bin/sh
exec "$vmkiln" "\$@" 2>>"$tmp/vmkiln.log"
WRAPPER
chmod 755 "$tmp/vmkiln"
export VMKILN=$tmp/vmkiln
fail=0
problem() { echo "FAIL: $*"; fail=1; }
agent=$src/dist/ocf/guest
def=$tmp/$name.yml
cd "$tmp"

# ra ACTION PARAMETER=VALUE...: the agent's exit status for ACTION with those parameters
# (OCF_RESKEY_PARAMETER), as the cluster runs it: its output in $tmp/ra.out. An action that has not
# ended after 10 minutes (one that waits for a guest that never comes) is ended, status 124.
ra() {
  local action=$1 st=0
  shift
  timeout -k 10 600 env OCF_ROOT=/usr/lib/ocf "${@/#/OCF_RESKEY_}" "$agent" "$action" >"$tmp/ra.out" 2>&1 || st=$?
  echo "$st"
}
# pid_of WHAT: the pid of the guest's launcher or qemu as vmkiln --pids finds it; empty for none.
pid_of() {
  "$vmkiln" --pids --json "$name" | sed -n "s/.*\"$1\":\\([0-9][0-9]*\\).*/\\1/p"
}
# alive PID: the process runs (a zombie has ended).
alive() {
  [ -e "/proc/$1" ] && ! grep -q ') Z ' "/proc/$1/stat" 2>/dev/null
}

# The actions on parameters that name no guest, or another one, or that look like options: none
# of them starts anything, and stop and monitor say "not running" of a guest of which nothing runs.
# The definition's copy -NAME.yml is taken from the working directory.
cp "$def" "$tmp/-$name.yml"
while IFS='|' read -r what action params want; do
  # shellcheck disable=SC2086  # the parameters are words of the table
  got=$(ra "$action" $params)
  [ "$got" = "$want" ] || { problem "$what: $action exits $got, want $want"; cat "$tmp/ra.out"; }
  if [ "$want" = 6 ] && ! grep -q '^ocf-exit-reason:.' "$tmp/ra.out"; then
    problem "$what: no ocf-exit-reason line: $(cat "$tmp/ra.out")"
  fi
done <<TABLE
an unknown action|frobnicate|config=$def|3
an unknown action without parameters|frobnicate||3
monitor without a config|monitor||7
stop without a config|stop||0
monitor of the guest by name alone|monitor|name=$name|7
a name that is not the guest's|validate-all|config=$def name=other|6
a start under a name that is not the guest's|start|config=$def name=other|6
a start without a config|start||6
a config that starts with '-'|validate-all|config=-$name.yml|0
monitor of a config that starts with '-'|monitor|config=-$name.yml|7
TABLE
[ -z "$(pid_of launcher)$(pid_of qemu)" ] || problem "a refused start left guest $name running"

# The guest of a config that starts with '-' (the guest -NAME) runs and stops as any other.
for step in start:0 monitor:0 stop:0 monitor:7; do
  got=$(ra "${step%:*}" "config=-$name.yml")
  [ "$got" = "${step#*:}" ] || { problem "config -$name.yml: ${step%:*} exits $got, want ${step#*:}"; cat "$tmp/ra.out"; }
done
[ -f "$tmp/console.log" ] || problem "the agent never started QEMU for config -$name.yml"
rm -f "$tmp/console.log"

# A frozen launcher: its guest is not stopped, but failed; the stop ends the launcher and its QEMU.
got=$(ra start "config=$def")
[ "$got" = 0 ] || { problem "start exits $got"; cat "$tmp/ra.out"; }
launcher=$(pid_of launcher) qemu=$(pid_of qemu)
if [ -z "$launcher" ] || [ -z "$qemu" ]; then
  problem "vmkiln --pids of the started guest: launcher \"$launcher\", qemu \"$qemu\""
else
  kill -STOP "$launcher"
  got=$(ra monitor "config=$def")
  [ "$got" = 1 ] || { problem "monitor of a frozen launcher exits $got, want 1"; cat "$tmp/ra.out"; }
  got=$(ra stop "config=$def")
  [ "$got" = 0 ] || { problem "stop of a frozen launcher exits $got, want 0"; cat "$tmp/ra.out"; }
  ! alive "$launcher" || problem "the frozen launcher $launcher runs on after the stop"
  ! alive "$qemu" || problem "QEMU $qemu runs on after the stop"
  [ -z "$(pid_of launcher)$(pid_of qemu)" ] || problem "vmkiln --pids after the stop: $("$vmkiln" --pids "$name")"
  got=$(ra monitor "config=$def")
  [ "$got" = 7 ] || { problem "monitor after the stop exits $got, want 7"; cat "$tmp/ra.out"; }
  kill -CONT "$launcher" 2>/dev/null || true
fi
rm -f "$tmp/console.log"

# ocf-tester's own runs; its start reclaims what the killed launcher left. Its actions are given
# the stop timeout the agent advises (ocf-tester's own 20 s would have the stop kill the launcher
# before the guest's shutdown-timeout has passed).
if ! OCF_ROOT=/usr/lib/ocf ocf-tester -n "$name" -o "config=$tmp/$name.yml" -o CRM_meta_timeout=180000 \
  "$src/dist/ocf/guest" >"$tmp/ocf-tester.log" 2>&1; then
  cat "$tmp/ocf-tester.log"
  fail=1
fi
grep -q "passed all tests" "$tmp/ocf-tester.log" || { echo "ocf-tester did not pass"; fail=1; }
# QEMU really ran (it made its console file), and nothing of it is left.
[ -f "$tmp/console.log" ] || { echo "the agent never started QEMU"; fail=1; }
state=$("$vmkiln" --status "$name" | sed -n 's/^state: //p')
[ "$state" = stopped ] || { echo "the guest is $state after the tests"; fail=1; }
[ -z "$(ip -o link show | grep qtap)" ] || { echo "tap devices left: $(ip -o link show | grep qtap)"; fail=1; }
if [ "$fail" != 0 ] && [ -f "$tmp/vmkiln.log" ]; then
  echo "vmkiln's standard error:"
  cat "$tmp/vmkiln.log"
fi
exit $fail
