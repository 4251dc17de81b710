#!/usr/bin/env bash
# The OCF resource agent ocf:vmkiln:guest under ocf-tester (Debian's resource-agents), against the
# tiny guest with the built launcher, in private network and mount namespaces of the test's own
# (where the agent starts the launcher detached, as on a host without systemd).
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

export VMKILN=$vmkiln
fail=0
if ! OCF_ROOT=/usr/lib/ocf ocf-tester -n "$name" -o "config=$tmp/$name.yml" "$src/dist/ocf/guest" >"$tmp/ocf-tester.log" 2>&1; then
  cat "$tmp/ocf-tester.log"
  fail=1
fi
grep -q "passed all tests" "$tmp/ocf-tester.log" || { echo "ocf-tester did not pass"; fail=1; }
# QEMU really ran (it made its console file), and nothing of it is left.
[ -f "$tmp/console.log" ] || { echo "the agent never started QEMU"; fail=1; }
state=$("$vmkiln" --status "$name" | sed -n 's/^state: //p')
[ "$state" = stopped ] || { echo "the guest is $state after the tests"; fail=1; }
[ -z "$(ip -o link show | grep qtap)" ] || { echo "tap devices left: $(ip -o link show | grep qtap)"; fail=1; }
exit $fail
