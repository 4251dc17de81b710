#!/usr/bin/env bash
# The launcher's main job, end to end: sets the machine up (as root), builds vmkiln and the Debian
# cloud guest (scripts/build-cloud-guest.sh; a few minutes the first time, cached afterwards), and
# runs examples/static.yml with vmkiln: the guest gets its host name, static address and user-data
# from cloud-init, on a private bridge served by dnsmasq (DHCP, and DNS from vmkiln's hosts files),
# all inside the network namespace vmkiln-demo, so nothing on the host's own network changes.
#
# On a terminal vmkiln runs in the foreground: Ctrl-C (or `kill -TERM PID` from elsewhere) powers
# the guest down, releases the tap device and the hosts file, and ends it with status 130 (143 for
# SIGTERM). Without a terminal the demo waits for cloud-init to finish in the guest, shows what was
# set up, stops vmkiln with SIGTERM and shows that nothing is left. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD

bash scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target vmkiln >/dev/null

demo=/var/tmp/vmkiln-demo
ns=vmkiln-demo
bridge_address=192.0.2.1
guest_address=192.0.2.10
name=static

mkdir -p "$demo"
[ -d "$demo/cloud-guest" ] || echo "Building the cloud guest from Debian's packages (once; a few minutes)..."
bash scripts/build-cloud-guest.sh "$demo/cloud-guest"

# The example definition, its user-data and a fresh disk: every run is the guest's first boot.
cd "$demo"
cp "$top/examples/$name.yml" "$top/examples/$name.user-data" .
rm -f "$name.qcow2" console.log dnsmasq.log dnsmasq.leases
qemu-img create -q -f qcow2 -b "$demo/cloud-guest/root.qcow2" -F qcow2 "$name.qcow2" 4G
rm -rf hosts tmp
mkdir hosts tmp

# The network: a namespace with the bridge br0 and dnsmasq on it. A run that was cut short may
# have left them; they are made anew.
stop_dnsmasq() {
  if [ -f dnsmasq.pid ]; then
    local pid
    pid=$(cat dnsmasq.pid)
    if [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = dnsmasq ]; then kill "$pid"; fi
    rm -f dnsmasq.pid
  fi
}
release() {
  stop_dnsmasq
  ip netns del "$ns" 2>/dev/null || true
}
release
trap release EXIT
ip netns add "$ns"
ip -n "$ns" link set lo up
ip -n "$ns" link add br0 type bridge
ip -n "$ns" addr add "$bridge_address/24" dev br0
ip -n "$ns" link set br0 up
ip netns exec "$ns" /usr/sbin/dnsmasq --conf-file=/dev/null --user=root \
  --interface=br0 --listen-address="$bridge_address" --bind-interfaces --no-resolv --no-hosts \
  --hostsdir="$demo/hosts" --dhcp-range=192.0.2.100,192.0.2.199,255.255.255.0,1h \
  --dhcp-leasefile="$demo/dnsmasq.leases" --pid-file="$demo/dnsmasq.pid" --log-facility="$demo/dnsmasq.log"

# vmkiln's private temporary directory (the seed image) goes here, to show that it is removed.
export TMPDIR=$demo/tmp
in_ns() { ip netns exec "$ns" "$@"; }
# vmkiln itself joins the namespace with nsenter, which becomes vmkiln (`ip netns exec` would stay
# its parent, and the demo's signals would reach ip instead).
vmkiln=(nsenter --net="/run/netns/$ns" "$top/build/vmkiln")

echo "vmkiln $demo/$name.yml  (the guest \"$name\", in the network namespace $ns)"
echo "  guest's console:  tail -f $demo/console.log"
echo "  reach the guest:  ip netns exec $ns ping $guest_address"
echo "  its name in DNS:  ip netns exec $ns dig @$bridge_address $name +short"
echo "  (no login: root is locked, the image has no SSH server, and the console is a file)"

if [ -t 0 ]; then
  echo "cloud-init has configured the guest once the console shows \"finished at\" (a minute or two)."
  echo "Press Ctrl-C to power the guest down."
  set +e
  "${vmkiln[@]}" "$name.yml"
  status=$?
  set -e
  echo "vmkiln ended with status $status"
  echo "left: tap devices $(in_ns ip -br link | grep -c '^qtap' || true)," \
       "hosts files $(ls hosts | wc -l), temporary files $(ls tmp | wc -l)"
  exit 0
fi

start=$SECONDS
"${vmkiln[@]}" "$name.yml" &
pid=$!
finished=
for _ in $(seq 1 1200); do
  if grep -q "finished at" console.log 2>/dev/null; then finished=1; break; fi
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.5
done
if [ -z "$finished" ]; then
  echo "cloud-init did not finish in the guest; the console's last lines:"
  tail -n 20 console.log 2>/dev/null | sed 's/^/  /'
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" || true
  exit 1
fi
echo "the guest is up, configured by cloud-init, after $((SECONDS - start)) s:"
grep -a -E "$name: configured as|Cloud-init v.* finished at" console.log | tr -d '\r' | sed 's/^/  console: /'
qemu=$(pgrep -P "$pid" -x qemu-system-x86 || true)
echo "QEMU: process $qemu; tap device: $(in_ns ip -br link | awk '/^qtap/ {sub(/@.*/, "", $1); print $1, $2}')"
echo "hosts file hosts/$name-1: $(cat "hosts/$name-1")"
echo "ping $guest_address: $(in_ns ping -c1 -W5 "$guest_address" | grep -o '[0-9]* received' || echo 'no answer')"
echo "dig @$bridge_address $name: $(in_ns dig "@$bridge_address" "$name" +short +time=2)"
echo "sending SIGTERM to vmkiln ($pid)"
set +e
kill -TERM "$pid"
wait "$pid"
status=$?
set -e
grep -a "reboot: Power down" console.log | tr -d '\r' | sed 's/^/  console: /' || true
echo "vmkiln ended with status $status"
echo "left: tap devices $(in_ns ip -br link | grep -c '^qtap' || true)," \
     "hosts files $(ls hosts | wc -l), temporary files $(ls tmp | wc -l)," \
     "QEMU $( [ -n "$qemu" ] && kill -0 "$qemu" 2>/dev/null && echo "still running" || echo "gone")"
