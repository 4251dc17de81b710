#!/usr/bin/env bash
# build-cloud-guest.sh OUTDIR
#
# Builds the Debian 12 cloud guest that the end-to-end test and the demo boot under QEMU, from
# Debian's own packages, and points OUTDIR at it:
#   OUTDIR/root.qcow2  the root file system (ext4 labelled vmkiln-root, no partition table, 2 GiB);
#                      boot a copy-on-write overlay of it, never the image itself:
#                        qemu-img create -f qcow2 -b OUTDIR/root.qcow2 -F qcow2 vm.qcow2 [SIZE]
#                      (a larger SIZE is fine: cloud-init grows the file system on first boot)
#   OUTDIR/vmlinuz     the guest's kernel (linux-image-amd64 of bookworm)
#   OUTDIR/initrd.img  its initramfs (virtio, SCSI, ATA and ext4 drivers)
# The three are symbolic links into the cache, /var/cache/vmkiln/cloud-guest-HASH (VMKILN_CACHE
# overrides /var/cache/vmkiln), HASH being that of this script: a guest built by this very script is
# reused, and others in the cache are removed once a new one is built.
#
# The guest boots with -kernel/-initrd/-append, e.g. in a definition's additional-args:
#   [-kernel, OUTDIR/vmlinuz, -initrd, OUTDIR/initrd.img,
#    -append, "root=LABEL=vmkiln-root console=ttyS0", -serial, "file:/path/console.log"]
# It is configured entirely by cloud-init from a NoCloud seed (vmkiln's cloud-init section): the host
# name, the network (cloud-init writes /etc/network/interfaces.d for ifupdown from network-config;
# routes through net-tools, name servers through resolvconf), users and keys, user-data scripts.
# The image itself has no network configuration, no machine id (systemd makes one on first boot),
# no host name and a locked root account; the kernel console and a login prompt are on ttyS0, and
# the ACPI power button shuts it down. The QEMU guest agent runs as soon as the guest has its port
# (vmkiln's guest-agent), so that a backup can freeze the file systems.
#
# Needs root and debootstrap, e2fsprogs (mkfs.ext4 -d) and qemu-utils. The packages come from the
# machine's own apt sources (the first "deb" source carrying bookworm). Nothing is mounted apart
# from what debootstrap mounts inside the tree, in a private mount namespace. Prints nothing unless
# something fails; with --progress it tells what it does on standard error as it goes (a line for
# every 25th package retrieved, unpacked or configured).
set -euo pipefail

die() { echo "build-cloud-guest: $*" >&2; exit 1; }

progress=
if [ "${1:-}" = --progress ]; then progress=1; shift; fi
[ $# -eq 1 ] || die "usage: $0 [--progress] OUTDIR"
[ "$(id -u)" -eq 0 ] || die "must run as root"
for tool in debootstrap mkfs.ext4 qemu-img unshare flock; do
  command -v "$tool" >/dev/null || die "$tool not found (run scripts/setup.sh)"
done

script=$(readlink -f "${BASH_SOURCE[0]}")
hash=$(sha256sum < "$script" | cut -c1-16)
cache=${VMKILN_CACHE:-/var/cache/vmkiln}
guest=$cache/cloud-guest-$hash
out=$1

suite=bookworm
label=vmkiln-root
size=2G
# What cloud-init needs to configure the guest from its seed, beside the base system. debootstrap
# resolves no virtual packages, so those that satisfy one are named here.
packages=(
  systemd-sysv udev                        # init and device handling
  dbus                                     # for logind, which powers off on the ACPI power button
  linux-image-amd64                        # the kernel, and its initramfs through initramfs-tools
  e2fsprogs                                # fsck and resize2fs for the root file system
  cloud-init python3-cffi-backend          # the configuration from the seed
  ifupdown isc-dhcp-client iproute2 netbase  # the network as cloud-init renders it (ENI)
  net-tools                                # cloud-init's ENI renderer adds routes with route(8)
  resolvconf                               # applies dns-nameservers from the ENI and DHCP
  qemu-guest-agent                         # freezes the file systems for a backup's copies (guest-agent)
)

link_out() {
  mkdir -p "$out"
  local f
  for f in root.qcow2 vmlinuz initrd.img; do
    ln -sfn "$guest/$f" "$out/$f"
  done
}

built() { [ -f "$guest/root.qcow2" ] && [ -f "$guest/vmlinuz" ] && [ -f "$guest/initrd.img" ]; }

if built; then link_out; exit 0; fi

mkdir -p "$cache"
chmod 755 "$cache"
# Several runs may ask for the guest at once: one builds, the others wait for it.
exec 9>"$cache/.cloud-guest.lock"
flock 9
if built; then link_out; exit 0; fi

# shellcheck source=lib/debian-mirror.sh
source "$(dirname "$script")/lib/debian-mirror.sh"
mirror=$(debian_mirror "$suite") || die "cannot tell where Debian's archive is"

work=$(mktemp -d "$cache/.cloud-guest-build.XXXXXX")
log=$work/build.log
cleanup() {
  local rc=$?
  if [ $rc -ne 0 ] && [ -f "$log" ]; then
    echo "build-cloud-guest: failed; the last lines of the build log:" >&2
    tail -n 40 "$log" >&2
  fi
  rm -rf "$work"
}
trap cleanup EXIT
root=$work/root

# say TEXT: a line of progress, with --progress.
say() { if [ -n "$progress" ]; then echo "  $*" >&2; fi; }
# logged: debootstrap's lines into the build log; with --progress, every 25th package's.
logged() {
  if [ -z "$progress" ]; then cat >>"$log"; return; fi
  tee -a "$log" | awk '
    /^I: (Retrieving|Extracting|Unpacking|Configuring) / && $3 !~ /Release|Packages/ && $4 != "packages..." {
      name = $3
      sub(/\.\.\.$/, "", name)
      sub(/:amd64$/, "", name)
      if (n[$2]++ % 25 == 0) { printf "  %s package %d (%s)\n", tolower($2), n[$2], name; fflush() }
    }' >&2
}

# Runs a command inside the tree. A private mount namespace keeps whatever gets mounted there
# (debootstrap mounts /proc and /sys) away from the host, also when the build fails half-way.
in_root() { unshare --mount --propagation private chroot "$root" "$@" >>"$log" 2>&1; }

# First stage: download every package and unpack the essential ones.
include=$(IFS=,; echo "${packages[*]}")
say "debootstrap: downloading Debian $suite's packages from $mirror"
unshare --mount --propagation private \
  debootstrap --foreign --variant=minbase --components=main --include="$include" \
  "$suite" "$root" "$mirror" 2>&1 | logged || die "debootstrap (first stage) failed"

# Before anything is configured: dpkg may skip its fsyncs during the build (the image is written
# out once at the end), and the initramfs holds only the drivers a QEMU guest boots from.
echo force-unsafe-io > "$root/etc/dpkg/dpkg.cfg.d/vmkiln-build"
mkdir -p "$root/etc/initramfs-tools/conf.d" "$root/etc/initramfs-tools/hooks"
cat > "$root/etc/initramfs-tools/conf.d/vmkiln" <<'EOF'
# Only the drivers of a QEMU guest's boot disk (vmkiln's cloud guest): a small, quickly loaded image.
MODULES=list
COMPRESS=gzip
# The root file system type, for the fsck hook (it cannot probe the disk of a tree being built).
FSTYPE=ext4
EOF
cat > "$root/etc/initramfs-tools/hooks/vmkiln" <<'EOF'
#!/bin/sh
# The boot disk drivers of a QEMU guest: virtio, SCSI, IDE/SATA; and the root file system.
case $1 in prereqs) exit 0 ;; esac
. /usr/share/initramfs-tools/hook-functions
manual_add_modules virtio_pci virtio_blk virtio_scsi sd_mod ata_piix ahci ext4
EOF
chmod 755 "$root/etc/initramfs-tools/hooks/vmkiln"
# The root file system, by label: the initramfs checks and mounts it before systemd starts.
printf 'LABEL=%s / ext4 defaults,errors=remount-ro 0 1\n' "$label" > "$root/etc/fstab"

# Second stage: install and configure every package inside the tree.
say "debootstrap: installing them in the tree"
unshare --mount --propagation private chroot "$root" /debootstrap/debootstrap --second-stage 2>&1 | logged ||
  die "debootstrap (second stage) failed"
say "configuring cloud-init, the network and the consoles"
rm -f "$root/etc/dpkg/dpkg.cfg.d/vmkiln-build"

# cloud-init: the NoCloud seed (vmkiln's CIDATA image) or nothing, and only the modules that can
# work in this guest. The lists replace those of /etc/cloud/cloud.cfg; left out are the modules of
# software that is not installed (snap, lxd, landscape, byobu, fan, puppet, chef, mcollective,
# salt, rmc, rightscale, ssh-import-id, keyboard, grub) and locale (no locales package: it fails).
cat > "$root/etc/cloud/cloud.cfg.d/90_vmkiln.cfg" <<'EOF'
# vmkiln's cloud guest: configured from a NoCloud seed only.
datasource_list: [NoCloud, None]
# The host name resolves locally.
manage_etc_hosts: true
# No SSH server is installed: no host keys to make (openssh-server makes its own when installed).
ssh_genkeytypes: []
cloud_init_modules:
  - migrator
  - seed_random
  - bootcmd
  - write-files
  - growpart
  - resizefs
  - disk_setup
  - mounts
  - set_hostname
  - update_hostname
  - update_etc_hosts
  - ca-certs
  - rsyslog
  - users-groups
  - ssh
cloud_config_modules:
  - set-passwords
  - apt-configure
  - ntp
  - timezone
  - disable-ec2-metadata
  - runcmd
cloud_final_modules:
  - package-update-upgrade-install
  - write-files-deferred
  - scripts-vendor
  - scripts-per-once
  - scripts-per-boot
  - scripts-per-instance
  - scripts-user
  - ssh-authkey-fingerprints
  - keys-to-console
  - install-hotplug
  - phone-home
  - final-message
  - power-state-change
EOF

# No network configuration of its own: only the loopback device and cloud-init's files.
cat > "$root/etc/network/interfaces" <<'EOF'
# The network is configured by cloud-init (interfaces.d/50-cloud-init), from the seed's network-config.
source /etc/network/interfaces.d/*

auto lo
iface lo inet loopback
EOF
find "$root/etc/network/interfaces.d" -mindepth 1 -delete

# Nothing of the build machine stays: its resolver, host name and hosts file were copied in.
rm -f "$root/etc/resolvconf/resolv.conf.d/original"
if [ ! -L "$root/etc/resolv.conf" ]; then
  ln -sfn ../run/resolvconf/resolv.conf "$root/etc/resolv.conf"
fi
echo localhost > "$root/etc/hostname"
cat > "$root/etc/hosts" <<'EOF'
127.0.0.1	localhost
::1		localhost ip6-localhost ip6-loopback
ff02::1		ip6-allnodes
ff02::2		ip6-allrouters
EOF

# Each instance gets its own machine id on first boot: an empty file (not a missing one) tells
# systemd to make one and to treat the boot as the first.
: > "$root/etc/machine-id"
rm -f "$root/var/lib/dbus/machine-id" "$root/var/lib/systemd/random-seed" "$root/var/lib/systemd/credential.secret"

# No password login for root; a login prompt on the serial console even when another console is
# named last on the kernel's command line.
in_root passwd --lock root || die "cannot lock root's password"
ln -sfn /lib/systemd/system/serial-getty@.service \
  "$root/etc/systemd/system/getty.target.wants/serial-getty@ttyS0.service"

# Caches and logs of the build.
rm -f "$root"/var/cache/apt/archives/*.deb "$root"/var/cache/apt/*.bin
find "$root/var/lib/apt/lists" -maxdepth 1 -type f -name "*_*" -delete
find "$root/var/log" -type f -delete
rm -rf "$root/debootstrap"

# The kernel and its initramfs stay in the image too (a guest may boot them itself).
kernels=("$root"/boot/vmlinuz-*)
if [ ${#kernels[@]} -ne 1 ] || [ ! -f "${kernels[0]}" ]; then
  die "expected one kernel in the tree, found: ${kernels[*]}"
fi
kver=${kernels[0]##*/vmlinuz-}
[ -f "$root/boot/initrd.img-$kver" ] || die "no initramfs for kernel $kver"
cp "$root/boot/vmlinuz-$kver" "$work/vmlinuz"
cp "$root/boot/initrd.img-$kver" "$work/initrd.img"

# The disk, from the tree as it is: no loop device, nothing mounted.
say "writing the ext4 image and converting it to qcow2"
mkfs.ext4 -q -F -L "$label" -d "$root" "$work/root.raw" "$size" >>"$log" 2>&1 || die "mkfs.ext4 failed"
qemu-img convert -f raw -O qcow2 "$work/root.raw" "$work/root.qcow2" >>"$log" 2>&1 || die "qemu-img convert failed"
rm -f "$work/root.raw"

# QEMU opens the files before it drops to its run-as user; readable by all all the same.
chmod 644 "$work/root.qcow2" "$work/vmlinuz" "$work/initrd.img"
mkdir "$work/guest"
mv "$work/root.qcow2" "$work/vmlinuz" "$work/initrd.img" "$work/guest/"
chmod 755 "$work/guest"
rm -rf "$guest"
mv "$work/guest" "$guest"

# Guests of older versions of this script are not used any more.
for old in "$cache"/cloud-guest-*; do
  [ "$old" = "$guest" ] || rm -rf "$old"
done
link_out
