#!/usr/bin/env bash
# The package under a real systemd: the .deb as CPack builds it is installed with dpkg in a Debian 12
# container booted by systemd-nspawn (systemd its PID 1; the tree from
# scripts/build-systemd-container.sh, booted as a copy-on-write overlay), and the tiny guest runs
# there under vmkiln@tiny on a bridge of the container's own network, each unit in its sandbox
# (the container enforces device policies, as a host does):
#   1. systemctl start vmkiln@tiny returns once the guest runs, and systemctl status shows the
#      launcher's status line; the launcher runs with no new privileges, a system call filter and
#      without CAP_SYS_ADMIN;
#   2. vmkiln-backup@tiny.service succeeds with a good hook; with a failing one it is a failed unit,
#      the hook's output in the journal;
#   3. systemctl stop powers the guest down (its own power-off on its console), the unit's result is
#      success, and nothing is left (tap device, hosts file, temporary directory, QEMU);
#   4. a guest with a console, a cloud-init seed, and its image (the run-as user's alone, mode 0600)
#      and hosts directory beside its definition in /etc/vmkiln runs and stops under vmkiln@seeded:
#      its console logged in /var/log/vmkiln, its seed in the unit's own temporary directory;
#   5. SIGKILL to the launcher alone: systemd ends what is left in the unit and restarts it, the new
#      launcher reclaims what the killed one left, and the guest runs once, not twice;
#   6. dpkg --purge with the guest running stops it and leaves no file of the package and no unit.
# Usage: systemd_test.sh BUILD_DIR SOURCE_DIR VERSION   (as root)
set -euo pipefail
build=$1 src=$2 version=$3

# Everything runs in a private mount namespace: the overlay and the container's mounts go with it,
# however the test ends.
if [ -z "${VMKILN_CT_PRIVATE:-}" ]; then
  VMKILN_CT_PRIVATE=1 exec unshare --mount --propagation private bash "$0" "$@"
fi

. "$(dirname "$0")/lib.sh"

tmp=$(mktemp -d /tmp/vkctXXXXXX)
machine=$(basename "$tmp")
cg=nspawn-$machine
CT_NSPAWN=
CT_LEADER=

IN() { nsenter -t "$CT_LEADER" -a "$@"; }

finish() {
  local rc=$?
  ct_poweroff "$CT_LEADER"
  ct_remove "$CT_NSPAWN" "$cg" "$tmp/root"
  if [ $rc -ne 0 ] || [ $fail -ne 0 ]; then
    echo "container log (last lines):"
    tail -n 30 "$tmp/nspawn.log" 2>/dev/null || true
  fi
  rm -rf "$tmp"
  exit $((rc != 0 ? rc : fail))
}
trap finish EXIT

step "the package, the tiny guest and the container's tree"
ct_prepare "$build" "$src" "$version" "$tmp"

# The guest's files, shared with the container: its disk, console, hosts directory and backups.
srv=$tmp/srv
mkdir -p "$srv/hosts" "$srv/backups"
chmod 777 "$srv" "$srv/backups"  # QEMU runs as nobody
qemu-img create -q -f qcow2 "$srv/disk.qcow2" 16M
chmod 666 "$srv/disk.qcow2"
qemu-img create -q -f qcow2 "$srv/seeded.qcow2" 16M

mkdir -p "$tmp/upper" "$tmp/work" "$tmp/root"
mount -t overlay overlay -o "lowerdir=$CT_LOWER,upperdir=$tmp/upper,workdir=$tmp/work" "$tmp/root"

step "boot"
ct_boot "$tmp" "$cg" -M "$machine" --private-network \
  --bind-ro="$tmp/deb:/srv/deb" --bind-ro="$tmp/guest:/srv/guest" --bind="$srv:/srv/vmkiln" ||
  { echo "the container's systemd did not start"; exit 1; }
until_ok 600 ct_booted "$CT_LEADER" || { echo "the container did not boot: $(IN systemctl is-system-running 2>&1)"; exit 1; }
# A unit whose device list lacks /dev/net/tun cannot open it here: the units' lists are put to the test.
if IN systemd-run --wait --quiet --pipe -p DevicePolicy=closed sh -c 'exec 3<>/dev/net/tun' 2>/dev/null; then
  problem "the container does not enforce DevicePolicy=: the units' device lists go untested"
fi

step "install"
IN dpkg -i "/srv/deb/$CT_DEB" >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log"; exit 1; }
IN ip link add br0 type bridge
IN ip link set br0 up
IN sh -c 'cat > /etc/vmkiln/tiny.yml' <<'EOF'
enable-kvm: false
ram: 256M
shutdown-timeout: 30
drives: [{file: /srv/vmkiln/disk.qcow2, format: qcow2, backup: true}]
nics: [{tap: {bridge: br0, mac-address: "52:54:00:00:0c:01"}, network: {addresses: [192.0.2.20/24]}}]
dnsmasq-hostsdir: /srv/vmkiln/hosts
backup-dir: /srv/vmkiln/backups
backup-config: /etc/vmkiln/backup.conf
healthchecks-ping-url: http://127.0.0.1:9/tiny
additional-args: [-kernel, /srv/guest/vmlinuz, -initrd, /srv/guest/initrd.img, -append, "console=ttyS0 quiet",
                  -serial, "file:/srv/vmkiln/console.log"]
EOF
# The hook: names the backup it was given and ends with the status in /srv/vmkiln/hook.status.
IN sh -c 'cat > /usr/local/bin/backup && chmod 755 /usr/local/bin/backup' <<'EOF'
#!/bin/sh
echo "hook for $2: $(cat /srv/vmkiln/hook.status 2>/dev/null || echo 0)"
exit $(cat /srv/vmkiln/hook.status 2>/dev/null || echo 0)
EOF
# The second guest's files beside its definition: its image, the run-as user's alone, and its hosts
# directory.
IN install -o nobody -m 600 /srv/vmkiln/seeded.qcow2 /etc/vmkiln/seeded.qcow2
IN install -d -m 755 /etc/vmkiln/hosts
IN sh -c 'cat > /etc/vmkiln/seeded.yml' <<'EOF'
enable-kvm: false
ram: 256M
shutdown-timeout: 30
console: true
cloud-init: {}
drives: [{file: seeded.qcow2, format: qcow2}]
nics: [{tap: {bridge: br0, mac-address: "52:54:00:00:0c:02"}, network: {addresses: [192.0.2.21/24]}}]
dnsmasq-hostsdir: hosts
additional-args: [-kernel, /srv/guest/vmlinuz, -initrd, /srv/guest/initrd.img, -append, "console=ttyS0 quiet"]
EOF
console=$srv/console.log
ready_lines() { grep -c "vmkiln-guest: ready" "$console" 2>/dev/null || true; }

step "1. start"
IN timeout 180 systemctl start vmkiln@tiny || problem "systemctl start vmkiln@tiny failed"
[ "$(IN systemctl show -p ActiveState --value vmkiln@tiny)" = active ] || problem "vmkiln@tiny is not active once started"
IN systemctl status --no-pager vmkiln@tiny >"$tmp/status" 2>&1 || true
grep -q 'Status: "running"' "$tmp/status" || problem "systemctl status shows no launcher status line: $(cat "$tmp/status")"
# The sandbox is in force: no new privileges, a system call filter, and no CAP_SYS_ADMIN (bit 21).
main=$(IN systemctl show -p MainPID --value vmkiln@tiny || true)
IN cat "/proc/$main/status" >"$tmp/launcher.status" 2>&1 || true
bnd=$(sed -n 's/^CapBnd:[[:space:]]*//p' "$tmp/launcher.status")
grep -q '^NoNewPrivs:[[:space:]]*1$' "$tmp/launcher.status" && grep -q '^Seccomp:[[:space:]]*2$' "$tmp/launcher.status" &&
  [ -n "$bnd" ] && (( (0x$bnd >> 21 & 1) == 0 )) ||
  problem "the launcher runs outside the unit's sandbox: $(grep -E '^(NoNewPrivs|Seccomp|CapBnd):' "$tmp/launcher.status" | tr '\n' ' ')"
until_ok 1800 grep -q "vmkiln-guest: ready" "$console" || problem "the guest did not boot"

step "2. backups"
echo 0 > "$srv/hook.status"
IN timeout 300 systemctl start vmkiln-backup@tiny.service || problem "the backup with a good hook failed"
echo 1 > "$srv/hook.status"
if IN timeout 300 systemctl start vmkiln-backup@tiny.service 2>/dev/null; then problem "the backup with a failing hook succeeded"; fi
[ "$(IN systemctl is-failed vmkiln-backup@tiny.service || true)" = failed ] || problem "a failed backup is not a failed unit"
IN journalctl -b --no-pager -u vmkiln-backup@tiny.service >"$tmp/backup.journal" 2>&1 || true
grep -q "hook for tiny_1: 0" "$tmp/backup.journal" || problem "the good hook's output is not in the journal"
grep -q "hook for tiny_1: 1" "$tmp/backup.journal" || problem "the failing hook's output is not in the journal"
grep -q "vm: backup hook for drive 1 (tiny_1): exit status 1" "$tmp/backup.journal" ||
  problem "the failed backup's reason is not in the journal"
IN systemctl reset-failed vmkiln-backup@tiny.service
echo 0 > "$srv/hook.status"

left() {  # what a stopped guest must not leave in the container
  IN ip -o link show | grep -o 'qtap[0-9a-f]*' || true
  IN pgrep -a qemu-system || true
  IN sh -c 'ls -d /tmp/vmkiln* /tmp/systemd-private-*/tmp/vmkiln* 2>/dev/null' || true
  ls "$srv/hosts"
}

step "3. stop"
IN timeout 120 systemctl stop vmkiln@tiny || problem "systemctl stop vmkiln@tiny failed"
[ "$(IN systemctl show -p Result --value vmkiln@tiny)" = success ] || problem "the stop's result: $(IN systemctl show -p Result --value vmkiln@tiny)"
grep -q "reboot: Power down" "$console" || problem "the guest did not power itself off: $(tail -n 3 "$console")"
[ -z "$(left)" ] || problem "left after the stop: $(left)"

step "4. a console, a seed, and files in /etc/vmkiln"
seeded_log=/var/log/vmkiln/seeded/console.log
IN timeout 180 systemctl start vmkiln@seeded ||
  problem "systemctl start vmkiln@seeded failed: $(IN journalctl -b --no-pager -n 5 -u vmkiln@seeded)"
until_ok 1800 IN grep -q "vmkiln-guest: ready" "$seeded_log" || problem "the guest's console did not reach $seeded_log"
IN grep -qx "192.0.2.21 seeded" /etc/vmkiln/hosts/seeded-1 || problem "no hosts file in /etc/vmkiln/hosts: $(IN ls /etc/vmkiln/hosts)"
IN sh -c 'ls /tmp/systemd-private-*-vmkiln@seeded.service-*/tmp/vmkiln*/cloud-init.iso' >/dev/null 2>&1 ||
  problem "no seed image in the unit's own temporary directory"
IN timeout 120 systemctl stop vmkiln@seeded || problem "systemctl stop vmkiln@seeded failed"
[ "$(IN systemctl show -p Result --value vmkiln@seeded)" = success ] ||
  problem "vmkiln@seeded's stop: $(IN systemctl show -p Result --value vmkiln@seeded)"
IN grep -q "reboot: Power down" "$seeded_log" || problem "the seeded guest did not power itself off: $(IN tail -n 3 "$seeded_log")"
[ -z "$(IN ls /etc/vmkiln/hosts)" ] || problem "left in /etc/vmkiln/hosts: $(IN ls /etc/vmkiln/hosts)"

step "5. SIGKILL to the launcher"
IN timeout 180 systemctl start vmkiln@tiny || problem "the second start failed"
until_ok 1800 grep -q "vmkiln-guest: ready" "$console" || problem "the guest did not boot again"
main=$(IN systemctl show -p MainPID --value vmkiln@tiny || true)
IN kill -9 "$main"
restarted() {
  [ "$(IN systemctl show -p NRestarts --value vmkiln@tiny)" = 1 ] &&
    [ "$(IN systemctl show -p ActiveState --value vmkiln@tiny)" = active ] &&
    [ "$(IN systemctl show -p MainPID --value vmkiln@tiny)" != "$main" ]
}
until_ok 900 restarted || problem "vmkiln@tiny was not restarted once: $(IN systemctl show -p NRestarts,ActiveState,SubState vmkiln@tiny | tr '\n' ' ')"
until_ok 1800 grep -q "vmkiln-guest: ready" "$console" || problem "the guest did not boot after the restart"
[ "$(IN pgrep -c qemu-system || true)" = 1 ] || problem "QEMU runs $(IN pgrep -c qemu-system || true) times after the restart"
IN journalctl -b --no-pager -u vmkiln@tiny >"$tmp/guest.journal" 2>&1 || true
grep -q "warning: vm: removed tap device .* left by launcher $main" "$tmp/guest.journal" ||
  problem "the new launcher did not reclaim the killed one's tap device: $(grep warning "$tmp/guest.journal" | tail -n 5)"

step "6. purge with the guest running"
IN dpkg -L vmkiln >"$tmp/files"
IN dpkg --purge vmkiln >"$tmp/purge.log" 2>&1 || { problem "dpkg --purge failed"; cat "$tmp/purge.log"; }
while read -r f; do
  [ "$f" = /. ] && continue
  if IN test -f "$f" -o -L "$f"; then problem "left by the purge: $f"; fi
done <"$tmp/files"
units=$(IN systemctl list-units --all --plain --no-legend 'vmkiln*' | awk '$3 == "active" {print $1}' || true)
[ -z "$units" ] || problem "units still active after the purge: $units"
[ -z "$(left)" ] || problem "left after the purge: $(left)"

exit $fail
