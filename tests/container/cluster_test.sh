#!/usr/bin/env bash
# One guest, two nodes: a Pacemaker cluster of two Debian 12 containers booted by systemd-nspawn
# (systemd their PID 1; the tree from scripts/build-systemd-container.sh cluster, each booted as a
# copy-on-write overlay of it) on a bridge of the test's own, the vmkiln package installed in both,
# the tiny guest as the resource ocf:vmkiln:guest, its disk in one directory bound into both. Fencing
# is off, for the test only. It shows:
#   1. the guest starts on one node;
#   2. standby of that node moves it: powered down there (its own power-off on that node's console),
#      started on the other, nothing of it left on the first;
#   3. SIGKILL to the launcher on the active node: Pacemaker notices and the guest runs again;
#   and, checked every 200 ms throughout, the guest never runs on both nodes at once.
# Usage: cluster_test.sh BUILD_DIR SOURCE_DIR VERSION   (as root)
set -euo pipefail
build=$1 src=$2 version=$3

# A private network and mount namespace: the bridge, the overlays and the containers' mounts go
# with it, however the test ends. The cluster's tree is downloaded first, while the host's network
# is still there (once: it is cached; inside, the same call only finds it).
if [ -z "${VMKILN_CT_PRIVATE:-}" ]; then
  out=$(mktemp -d /tmp/vkclXXXXXX)
  bash "$src/scripts/build-systemd-container.sh" "$out" cluster || { rm -rf "$out"; exit 1; }
  rm -rf "$out"
  VMKILN_CT_PRIVATE=1 exec unshare --net --mount --propagation private bash "$0" "$@"
fi

. "$(dirname "$0")/lib.sh"

tmp=$(mktemp -d /tmp/vkclXXXXXX)
nodes=(node1 node2)
declare -A nspid leader
watch=
IN() { local n=$1; shift; nsenter -t "${leader[$n]}" -a "$@"; }
cgroup_of() { echo "nspawn-$(basename "$tmp")-$1"; }

finish() {
  local rc=$? n
  [ -n "$watch" ] && kill "$watch" 2>/dev/null || true
  if [ $rc -ne 0 ] || [ $fail -ne 0 ]; then
    for n in "${nodes[@]}"; do
      [ -n "${leader[$n]:-}" ] || continue
      echo "--- $n: the cluster's view and the last lines of its journal"
      IN "$n" crm_mon -1 2>&1 | tail -n 20 || true
      IN "$n" journalctl -b --no-pager -n 40 -u 'vmkiln*' -u pacemaker -u corosync 2>&1 || true
    done
  fi
  # Both power off at once; then each is waited for and removed.
  for n in "${nodes[@]}"; do ct_poweroff "${leader[$n]:-}"; done
  for n in "${nodes[@]}"; do ct_remove "${nspid[$n]:-}" "$(cgroup_of "$n")" "$tmp/$n/root"; done
  rm -rf "$tmp"
  exit $((rc != 0 ? rc : fail))
}
trap finish EXIT

step "the package, the tiny guest and the cluster's tree"
ct_prepare "$build" "$src" "$version" "$tmp" cluster

# The shared storage: the guest's disk, in one directory both nodes see.
mkdir -p "$tmp/shared"
chmod 777 "$tmp/shared"
qemu-img create -q -f qcow2 "$tmp/shared/disk.qcow2" 16M
chmod 666 "$tmp/shared/disk.qcow2"

ip link set lo up
ip link add vkclbr type bridge
ip link set vkclbr up

corosync_conf() {
  cat <<'EOF'
# The test's two nodes on the test's bridge. Without encryption and without fencing: for the test
# only; a production cluster sets an authkey and a fencing device.
totem {
  version: 2
  cluster_name: vmkiln-test
  transport: knet
  crypto_cipher: none
  crypto_hash: none
}
nodelist {
  node {
    ring0_addr: 10.77.0.1
    name: node1
    nodeid: 1
  }
  node {
    ring0_addr: 10.77.0.2
    name: node2
    nodeid: 2
  }
}
quorum {
  provider: corosync_votequorum
  two_node: 1
}
logging {
  to_syslog: yes
}
EOF
}

step "boot two nodes"
for n in "${nodes[@]}"; do
  d=$tmp/$n
  mkdir -p "$d/upper" "$d/work" "$d/root" "$d/console"
  chmod 777 "$d/console"
  mount -t overlay overlay -o "lowerdir=$CT_LOWER,upperdir=$d/upper,workdir=$d/work" "$d/root"
  echo "$n" >"$d/root/etc/hostname"
  corosync_conf >"$d/root/etc/corosync/corosync.conf"
  ct_boot "$d" "$(cgroup_of "$n")" -M "vk${n: -1}$$" --network-bridge=vkclbr \
    --bind-ro="$tmp/deb:/srv/deb" --bind-ro="$tmp/guest:/srv/guest" --bind="$tmp/shared:/srv/shared" \
    --bind="$d/console:/srv/console" || { nspid[$n]=$CT_NSPAWN; echo "$n: its systemd did not start"; exit 1; }
  nspid[$n]=$CT_NSPAWN
  leader[$n]=$CT_LEADER
done
i=0
for n in "${nodes[@]}"; do
  i=$((i + 1))
  until_ok 600 ct_booted "${leader[$n]}" || { echo "$n did not boot"; exit 1; }
  IN "$n" ip addr add "10.77.0.$i/24" dev host0
  IN "$n" ip link set host0 up
  IN "$n" ip link add br0 type bridge
  IN "$n" ip link set br0 up
  IN "$n" dpkg -i "/srv/deb/$CT_DEB" >"$tmp/$n/dpkg.log" 2>&1 || { cat "$tmp/$n/dpkg.log"; exit 1; }
  IN "$n" sh -c 'cat > /etc/vmkiln/tiny.yml' <<'EOF'
enable-kvm: false
ram: 256M
shutdown-timeout: 30
drives: [{file: /srv/shared/disk.qcow2, format: qcow2}]
nics: [{tap: {bridge: br0, mac-address: "52:54:00:00:0e:01"}}]
additional-args: [-kernel, /srv/guest/vmlinuz, -initrd, /srv/guest/initrd.img, -append, "console=ttyS0 quiet",
                  -serial, "file:/srv/console/console.log"]
EOF
done

step "the cluster"
for n in "${nodes[@]}"; do IN "$n" systemctl start corosync pacemaker; done
online() { [ "$(IN node1 crm_node -l 2>/dev/null | grep -c member)" = 2 ]; }
until_ok 1200 online || { echo "the two nodes did not form a cluster: $(IN node1 crm_node -l 2>&1)"; exit 1; }
dc() { IN node1 crm_mon -1 2>/dev/null | grep -q "Current DC: node"; }
until_ok 1200 dc || { echo "no designated controller"; exit 1; }
IN node1 crm_attribute --type crm_config --name stonith-enabled --update false
IN node1 crm_attribute --type rsc_defaults --name resource-stickiness --update 100
IN node1 cibadmin --create --scope resources --xml-text '
<primitive id="tiny" class="ocf" provider="vmkiln" type="guest">
  <instance_attributes id="tiny-params">
    <nvpair id="tiny-config" name="config" value="/etc/vmkiln/tiny.yml"/>
  </instance_attributes>
  <operations>
    <op id="tiny-start" name="start" interval="0" timeout="120s"/>
    <op id="tiny-stop" name="stop" interval="0" timeout="180s"/>
    <op id="tiny-monitor" name="monitor" interval="5s" timeout="30s"/>
  </operations>
</primitive>'

# Where the guest's QEMU runs: the nodes, one per line.
running_on() {
  local n
  for n in "${nodes[@]}"; do
    IN "$n" pgrep -x qemu-system-x86 >/dev/null 2>&1 && echo "$n"
  done
  return 0
}
# Throughout the test: never on both nodes at once.
(
  while :; do
    on=$(running_on)
    [ "$(printf '%s' "$on" | grep -c node)" -le 1 ] || echo "$(date +%T.%N) on both nodes: $on" >>"$tmp/both"
    sleep 0.2
  done
) &
watch=$!

located() { IN node1 crm_resource --locate --resource tiny 2>/dev/null | sed -n 's/.*is running on: \([a-z0-9]*\).*/\1/p'; }
ready_on() { grep -q "vmkiln-guest: ready" "$tmp/$1/console/console.log" 2>/dev/null; }
left_on() {  # what the guest must not leave on a node it does not run on
  IN "$1" ip -o link show | grep -o 'qtap[0-9a-f]*' || true
  IN "$1" pgrep -a qemu-system || true
  IN "$1" sh -c 'ls -d /tmp/vmkiln* 2>/dev/null' || true
}

step "1. the guest starts on one node"
has_location() { [ -n "$(located)" ]; }
until_ok 1800 has_location || problem "the guest did not start: $(IN node1 crm_mon -1 2>&1 | tail -n 5)"
first=$(located || true)
[ -n "$first" ] || exit 1
until_ok 1800 ready_on "$first" || problem "the guest did not boot on $first"
[ "$(running_on)" = "$first" ] || problem "QEMU runs on \"$(running_on)\", the cluster says $first"
second=node1
[ "$first" = node1 ] && second=node2

step "2. standby of $first moves the guest to $second"
IN node1 crm_attribute --node "$first" --name standby --update on
moved() { [ "$(located)" = "$second" ]; }
until_ok 1800 moved || problem "the guest did not move to $second: $(IN node1 crm_mon -1 2>&1 | tail -n 5)"
until_ok 1800 ready_on "$second" || problem "the guest did not boot on $second"
grep -q "reboot: Power down" "$tmp/$first/console/console.log" || problem "the guest was not powered down on $first"
[ -z "$(left_on "$first")" ] || problem "left on $first: $(left_on "$first")"
IN "$first" vmkiln --status tiny | grep -qx "state: stopped" || problem "on $first: $(IN "$first" vmkiln --status tiny)"

step "3. SIGKILL to the launcher on $second"
killed=$(IN "$second" pgrep -x vmkiln || true)
[ -n "$killed" ] || problem "no launcher on $second"
: >"$tmp/$second/console/console.log"
IN "$second" kill -9 $killed
recovered() {
  local on
  on=$(located || true)
  [ -n "$on" ] && ready_on "$on" && IN "$on" vmkiln --status tiny | grep -qx "state: running" &&
    [ "$(IN "$on" pgrep -x vmkiln)" != "$killed" ]
}
until_ok 1800 recovered || problem "the guest was not recovered: $(IN node1 crm_mon -1 2>&1 | tail -n 8)"
# The failure is counted on the node that saw it and reaches node1's view of the cluster a moment
# later, which may come after the guest runs again.
counted() { IN node1 crm_mon -1 --failcounts 2>/dev/null | grep -q "tiny: migration-threshold"; }
until_ok 300 counted || problem "the cluster did not count the failure: $(IN node1 crm_mon -1 --failcounts 2>&1 | tail -n 5)"

kill "$watch" 2>/dev/null || true
watch=
[ ! -s "$tmp/both" ] || problem "the guest ran on both nodes at once: $(head -n 3 "$tmp/both")"
exit $fail
