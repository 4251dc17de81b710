#!/usr/bin/env bash
# The launcher's main job, end to end: sets the machine up (as root), builds vmkiln and the Debian
# cloud guest (scripts/build-cloud-guest.sh; a few minutes the first time, cached afterwards), and
# runs examples/static.yml with vmkiln: the guest gets its host name, static address and user-data
# from cloud-init, on a private bridge served by dnsmasq (DHCP, and DNS from vmkiln's hosts files),
# all inside the network namespace vmkiln-demo, so nothing on the host's own network changes.
#
# On a terminal the demo attaches it to the guest's console (vmkiln --console) as the guest boots;
# Ctrl-] detaches, and the demo then powers the guest down with SIGTERM: vmkiln releases the tap
# device and the hosts file and ends with status 143. Without a terminal the demo shows the guest's
# console as it boots until cloud-init has finished, shows what was set up, stops vmkiln with
# SIGTERM and shows that nothing is left. Safe to run again.
#
# It says what it does in five steps, each with how long it may take the first time (on two cores
# under TCG) and how long it took, and shows each step's progress as it goes: apt's, the build's,
# the cloud guest's, then the guest's console.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD

steps=5
step_no=0
step_start=$SECONDS
step_times=()
# step TITLE HOW_LONG: the next step's heading, with how long it may take; the time the step before
# took is kept for the summary at the end.
step() {
  step_done
  step_no=$((step_no + 1))
  step_title=$1
  step_start=$SECONDS
  echo "[$step_no/$steps] $1 ($2)"
}
step_done() {
  if [ "$step_no" -gt 0 ]; then step_times+=("$step_title: $(took $((SECONDS - step_start)))"); fi
}
took() { if [ "$1" -ge 60 ]; then echo "$(($1 / 60)) min $(($1 % 60)) s"; else echo "$1 s"; fi; }
summary() {
  step_done
  step_no=0
  echo "The demo took $(took "$SECONDS"):"
  printf '  %s\n' "${step_times[@]}"
}

step "Installing what building vmkiln and running the guest need" \
  "the first time about a minute, most of it downloads, more with build tools to install or a slow mirror"
bash scripts/setup.sh demo

step "Building vmkiln" "the first time about 2 min on two cores; seconds once built"
# The build's own lines go to build/demo-build.log; its progress lines are shown as they come.
mkdir -p build
build_log=$top/build/demo-build.log
build_failed() {
  echo "demo: $1 failed; the last lines of $build_log:" >&2
  tail -n 40 "$build_log" >&2
  exit 1
}
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >"$build_log" 2>&1 ||
  build_failed "configuring the build"
cmake --build build -j "$(nproc)" --target vmkiln 2>&1 | tee -a "$build_log" |
  sed -un 's|^\(\[ *[0-9]*%\]\) Building CXX object .*\.dir/\(.*\)\.o$|  \1 compiling \2|p
           s|^\(\[ *[0-9]*%\]\) Linking CXX [a-z ]* \(.*\)$|  \1 linking \2|p' ||
  build_failed "the build"

demo=/var/tmp/vmkiln-demo
ns=vmkiln-demo
bridge_address=192.0.2.1
guest_address=192.0.2.10
name=static

mkdir -p "$demo"
step "Building the Debian cloud guest from Debian's packages" \
  "the first time 1 to 5 min, most of it downloads; cached afterwards"
bash scripts/build-cloud-guest.sh --progress "$demo/cloud-guest"

step "Booting the guest with vmkiln" "about a minute under TCG; its console follows"

# The example definition, its user-data and a fresh disk: every run is the guest's first boot.
cd "$demo"
cp "$top/examples/$name.yml" "$top/examples/$name.user-data" .
rm -f "$name.qcow2" vmkiln.err dnsmasq.log dnsmasq.leases
# The console's log of this first boot alone.
console_log=/var/log/vmkiln/$name/console.log
rm -rf "/var/log/vmkiln/$name"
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
echo "  guest's console:  vmkiln --console $name  (Ctrl-] detaches; its log: $console_log)"
echo "  reach the guest:  ip netns exec $ns ping $guest_address"
echo "  its name in DNS:  ip netns exec $ns dig @$bridge_address $name +short"
echo "  (root is locked and the image has no SSH server: the console shows the boot and a login prompt)"

start=$SECONDS
# vmkiln's own lines go to a file, so that they do not run into the console on the terminal.
"${vmkiln[@]}" "$name.yml" 2>vmkiln.err &
pid=$!
# Its console can be attached once its control socket is there.
for _ in $(seq 1 600); do
  [ -S "/run/vmkiln/$name/control" ] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done

stop_vmkiln() {
  step "Powering the guest down and releasing the host" "a few seconds"
  echo "sending SIGTERM to vmkiln ($pid)"
  set +e
  kill -TERM "$pid"
  wait "$pid"
  status=$?
  set -e
  grep -a "reboot: Power down" "$console_log" | tr -d '\r' | sed 's/^/  console: /' || true
  if [ -s vmkiln.err ]; then sed 's/^/  vmkiln: /' vmkiln.err; fi
  echo "vmkiln ended with status $status"
}

if [ -t 0 ]; then
  echo "The guest's console follows: it boots, cloud-init configures it (\"finished at\", a minute or two"
  echo "under TCG) and a login prompt comes. Ctrl-] detaches and powers the guest down."
  "$top/build/vmkiln" --console "$name" || true
  stop_vmkiln
  echo "left: tap devices $(in_ns ip -br link | grep -c '^qtap' || true)," \
       "hosts files $(ls hosts | wc -l), temporary files $(ls tmp | wc -l)"
  summary
  exit 0
fi

# The console as it comes, a line at a time, until cloud-init has finished.
"$top/build/vmkiln" --console "$name" | tr -d '\r' | sed -u 's/^/  console: /' &
follower=$!
finished=
for _ in $(seq 1 1200); do
  if grep -q "finished at" "$console_log" 2>/dev/null; then finished=1; break; fi
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.5
done
kill "$follower" 2>/dev/null || true
pkill -f -x "$top/build/vmkiln --console $name" 2>/dev/null || true
wait "$follower" 2>/dev/null || true
if [ -z "$finished" ]; then
  echo "cloud-init did not finish in the guest; the console's last lines:"
  tail -n 20 "$console_log" 2>/dev/null | sed 's/^/  /'
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" || true
  exit 1
fi
echo "the guest is up, configured by cloud-init, after $((SECONDS - start)) s:"
grep -a -E "$name: configured as|Cloud-init v.* finished at" "$console_log" | tr -d '\r' | sed 's/^/  console: /'
qemu=$(pgrep -P "$pid" -x qemu-system-x86 || true)
echo "QEMU: process $qemu; tap device: $(in_ns ip -br link | awk '/^qtap/ {sub(/@.*/, "", $1); print $1, $2}')"
echo "hosts file hosts/$name-1: $(cat "hosts/$name-1")"
echo "ping $guest_address: $(in_ns ping -c1 -W5 "$guest_address" | grep -o '[0-9]* received' || echo 'no answer')"
echo "dig @$bridge_address $name: $(in_ns dig "@$bridge_address" "$name" +short +time=2)"
stop_vmkiln
echo "left: tap devices $(in_ns ip -br link | grep -c '^qtap' || true)," \
     "hosts files $(ls hosts | wc -l), temporary files $(ls tmp | wc -l)," \
     "QEMU $( [ -n "$qemu" ] && kill -0 "$qemu" 2>/dev/null && echo "still running" || echo "gone")"
summary
