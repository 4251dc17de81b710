#!/usr/bin/env bash
# build-systemd-container.sh OUTDIR [cluster]
#
# Builds the Debian 12 tree that the package's tests boot with systemd-nspawn, systemd as its PID 1,
# from Debian's own packages, and points OUTDIR/root at it. The tree holds systemd, dbus and
# iproute2, and everything the vmkiln package depends on (QEMU from bookworm-backports, genisoimage,
# libcurl), so that the package installs with dpkg alone in a container without network. With
# "cluster", it holds Pacemaker and Corosync as well, both disabled: a test configures and starts
# them. Boot a copy-on-write overlay of it, never the tree itself.
#
# OUTDIR/root is a symbolic link into the cache, /var/cache/vmkiln/systemd-container-HASH (or
# systemd-cluster-HASH; VMKILN_CACHE overrides /var/cache/vmkiln), HASH being that of this script: a
# tree built by this very script is reused, and others of its kind in the cache are removed once a
# new one is built.
#
# Needs root and debootstrap. The packages come from the machine's own apt sources (the first "deb"
# source carrying bookworm). Prints nothing unless something fails.
set -euo pipefail

die() { echo "build-systemd-container: $*" >&2; exit 1; }

[ $# -ge 1 ] && [ $# -le 2 ] && { [ $# -eq 1 ] || [ "$2" = cluster ]; } || die "usage: $0 OUTDIR [cluster]"
kind=systemd-container
[ "${2:-}" = cluster ] && kind=systemd-cluster
[ "$(id -u)" -eq 0 ] || die "must run as root"
for tool in debootstrap unshare flock; do
  command -v "$tool" >/dev/null || die "$tool not found (run scripts/setup.sh)"
done

script=$(readlink -f "${BASH_SOURCE[0]}")
hash=$(sha256sum < "$script" | cut -c1-16)
cache=${VMKILN_CACHE:-/var/cache/vmkiln}
tree=$cache/$kind-$hash
out=$1

suite=bookworm
# The base: an init that can boot, the system bus, and the tools the test uses inside.
packages=(systemd systemd-sysv dbus iproute2 procps)
# What the vmkiln package depends on; QEMU 9.1 or newer comes from backports.
depends=(genisoimage libcurl4)
backports=(qemu-system-x86)
# The cluster stack; its units are disabled in the tree.
cluster=(pacemaker pacemaker-cli-utils corosync)

link_out() {
  mkdir -p "$out"
  ln -sfn "$tree/root" "$out/root"
}

built() { [ -f "$tree/built" ]; }

if built; then link_out; exit 0; fi

mkdir -p "$cache"
chmod 755 "$cache"
# Several runs may ask for the tree at once: one builds, the others wait for it.
exec 9>"$cache/.$kind.lock"
flock 9
if built; then link_out; exit 0; fi

# shellcheck source=lib/debian-mirror.sh
source "$(dirname "$script")/lib/debian-mirror.sh"
mirror=$(debian_mirror "$suite") || die "cannot tell where Debian's archive is"

rm -rf "$tree"
mkdir -p "$tree"
log=$tree/build.log
failed() {
  local rc=$?
  if [ $rc -ne 0 ]; then
    echo "build-systemd-container: failed; the last lines of the build log:" >&2
    tail -n 40 "$log" >&2
    rm -rf "$tree"
  fi
}
trap failed EXIT
root=$tree/root

# Runs a command inside the tree, in a private mount namespace (debootstrap and apt mount /proc
# there), with the machine's own resolver for the downloads.
in_root() { unshare --mount --propagation private chroot "$root" "$@" >>"$log" 2>&1; }

include=$(IFS=,; echo "${packages[*]}")
unshare --mount --propagation private \
  debootstrap --variant=minbase --components=main --include="$include" "$suite" "$root" "$mirror" >>"$log" 2>&1 ||
  die "debootstrap failed"

cat > "$root/etc/apt/sources.list" <<EOF
deb $mirror $suite main
deb $mirror $suite-backports main
EOF
cp /etc/resolv.conf "$root/etc/resolv.conf"
export DEBIAN_FRONTEND=noninteractive
in_root apt-get update || die "apt-get update failed"
in_root apt-get install -y --no-install-recommends "${depends[@]}" || die "installing ${depends[*]} failed"
in_root apt-get install -y --no-install-recommends -t "$suite-backports" "${backports[@]}" ||
  die "installing ${backports[*]} from $suite-backports failed"
if [ "$kind" = systemd-cluster ]; then
  in_root apt-get install -y --no-install-recommends "${cluster[@]}" || die "installing ${cluster[*]} failed"
  in_root systemctl disable pacemaker.service corosync.service
fi
in_root apt-get clean

# Nothing of the build machine stays; the container has no network anyway.
rm -f "$root/etc/resolv.conf"
echo vmkiln-test > "$root/etc/hostname"
# systemd makes a machine id on first boot (each boot of an overlay is a first boot).
: > "$root/etc/machine-id"
# The group QEMU's tap devices belong to.
in_root sh -c 'getent group kvm >/dev/null || groupadd --system kvm'
# A console login would only wait on the read-only console.
in_root systemctl mask console-getty.service getty@.service systemd-networkd-wait-online.service

touch "$tree/built"
# Trees of other versions of this script are no longer needed.
for old in "$cache/$kind"-*; do
  [ "$old" = "$tree" ] || rm -rf "$old"
done
link_out
