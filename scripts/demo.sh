#!/usr/bin/env bash
# The launcher's main job, end to end: sets the machine up (as root), builds vmkiln and a tiny test
# guest, and runs that guest with vmkiln on a private bridge inside a private network namespace,
# so nothing on the host's own network changes.
#
# On a terminal vmkiln runs in the foreground: stop it with Ctrl-C (or `kill -TERM PID` from
# elsewhere), and it powers the guest down, releases the tap device and ends with status 130
# (143 for SIGTERM). Without a terminal the demo stops the guest by itself once it is up.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD

bash scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target vmkiln >/dev/null

demo=/var/tmp/vmkiln-demo
mkdir -p "$demo/hosts"
bash scripts/build-tiny-guest.sh "$demo/guest"
[ -f "$demo/disk.qcow2" ] || qemu-img create -q -f qcow2 "$demo/disk.qcow2" 64M

cat > "$demo/demo.yml" <<YML
# A tiny guest: the Debian kernel with a busybox initramfs, on the bridge br0.
enable-kvm: false          # software emulation (TCG)
ram: 256M
shutdown-timeout: 20
drives:
  - file: disk.qcow2
    format: qcow2
nics:
  - tap:
      bridge: br0
      mac-address: 52:54:00:12:34:56
    network:
      addresses: [192.0.2.10/24]
dnsmasq-hostsdir: hosts
additional-args: [-kernel, guest/vmlinuz, -initrd, guest/initrd.img,
                  -append, "console=ttyS0 quiet", -serial, "file:$demo/console.log"]
YML

# Inside the namespace: a bridge, then vmkiln.
inner() {
  set -euo pipefail
  ip link set lo up
  ip link add br0 type bridge
  ip link set br0 up
  cd "$demo"
  rm -f console.log
  echo "vmkiln $demo/demo.yml  (guest console: $demo/console.log)"
  if [ -t 0 ]; then
    echo "Press Ctrl-C to shut the guest down."
    set +e
    "$top/build/vmkiln" demo.yml
    echo "vmkiln ended with status $?"
    return 0
  fi
  "$top/build/vmkiln" demo.yml &
  pid=$!
  for _ in $(seq 1 240); do
    grep -q "vmkiln-guest: ready" console.log 2>/dev/null && break
    sleep 0.5
  done
  echo "guest is up:"; sed 's/^/  console: /' console.log | tail -n 3
  echo "tap device: $(ip -br link | awk '/^qtap/ {print $1, $2}')"
  echo "hosts file hosts/demo-1: $(cat hosts/demo-1)"
  echo "sending SIGTERM to vmkiln ($pid)"
  set +e
  kill -TERM "$pid"
  wait "$pid"
  echo "vmkiln ended with status $?"
  echo "tap devices left: $(ip -br link | grep -c '^qtap')"
  echo "hosts files left: $(ls hosts | wc -l)"
}
export -f inner
export top demo
unshare --net bash -c inner
