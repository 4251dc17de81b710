#!/usr/bin/env bash
# build-tiny-guest.sh OUTDIR
#
# Builds the tiny guest that the system tests and the demo boot under QEMU:
#   OUTDIR/vmlinuz     the host's newest installed Debian kernel (linux-image-amd64)
#   OUTDIR/initrd.img  a gzip'd newc initramfs: busybox-static, the ACPI `button` and
#                      `evdev` modules, and an /init that waits for the ACPI power button
#
# The guest does nothing but boot, answer the power button and idle. Boot it with
#   qemu-system-x86_64 -machine pc -accel tcg -m 256 -nodefaults -display none \
#     -serial stdio -kernel OUTDIR/vmlinuz -initrd OUTDIR/initrd.img \
#     -append "console=ttyS0 quiet"
# console=ttyS0 is required: once the guest is up, /init writes exactly one line,
#   vmkiln-guest: ready
# to the console (the first serial port). From then on the ACPI power button
# (QMP system_powerdown) makes the guest run `poweroff -f`, and QEMU exits with status 0.
# system_reset reboots it, and the ready line appears again. No disk or NIC is needed;
# any that QEMU is given is ignored.
#
# Needs root (for the /dev/console node) and the packages of scripts/setup.sh. Rebuilds only
# when the kernel, busybox or this script changed; prints nothing unless something fails.
set -euo pipefail

die() { echo "build-tiny-guest: $*" >&2; exit 1; }

[ $# -eq 1 ] || die "usage: $0 OUTDIR"
out=$1

kernel=$(printf '%s\n' /boot/vmlinuz-* | sort -V | tail -n 1)
[ -f "$kernel" ] || die "no kernel in /boot (install linux-image-amd64)"
kver=${kernel#/boot/vmlinuz-}
moddir=/lib/modules/$kver
[ -f "$moddir/modules.dep" ] || die "$moddir/modules.dep not found"
busybox=/bin/busybox
[ -x "$busybox" ] || die "$busybox not found (install busybox-static)"
command -v cpio >/dev/null || die "cpio not found"

mkdir -p "$out"
out=$(cd "$out" && pwd)

stamp_text="kernel $kver
script $(sha256sum < "${BASH_SOURCE[0]}" | cut -d' ' -f1)
busybox $(sha256sum < "$busybox" | cut -d' ' -f1)"

up_to_date() {
  [ -f "$out/vmlinuz" ] && [ -f "$out/initrd.img" ] && [ -f "$out/.stamp" ] &&
    [ "$(cat "$out/.stamp")" = "$stamp_text" ]
}

up_to_date && exit 0

# Several test runs may ask for the guest at once: one builds, the others wait for it.
exec 9>"$out/.lock"
flock 9
up_to_date && exit 0

work=$(mktemp -d "$out/.build.XXXXXX")
trap 'rm -rf "$work"' EXIT
root=$work/root
mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,dev,proc,sys,run,tmp,etc/acpi,lib/modules}

# busybox and a link for every applet it has.
cp "$busybox" "$root/bin/busybox"
for applet in $("$busybox" --list-full); do
  [ "$applet" = bin/busybox ] || ln -s /bin/busybox "$root/$applet"
done

# The kernel opens /dev/console for /init before anything is mounted.
mknod -m 600 "$root/dev/console" c 5 1 || die "cannot create dev/console (run as root)"

# Copy a module, uncompressed: busybox insmod reads plain .ko files only.
copy_module() { # relative path in modules.dep, destination
  local src=$moddir/$1
  case "$src" in
    *.ko)     cp "$src" "$2" ;;
    *.ko.xz)  xz -dc "$src" > "$2" ;;
    *.ko.zst) zstd -qdc "$src" > "$2" ;;
    *.ko.gz)  gzip -dc "$src" > "$2" ;;
    *)        die "unknown module format: $src" ;;
  esac
}

# Modules in load order: each wanted module's dependencies first (modules.dep lists them
# with the ones loaded first at the end), each module once.
load_order=()
add_module() {
  local m
  for m in "${load_order[@]}"; do [ "$m" = "$1" ] && return 0; done
  load_order+=("$1")
}
for want in kernel/drivers/acpi/button kernel/drivers/input/evdev; do
  line=$(grep -E "^$want\.ko(\.xz|\.zst|\.gz)?:" "$moddir/modules.dep" || true)
  [ -n "$line" ] || die "$want.ko not in $moddir/modules.dep"
  read -r -a deps <<< "${line#*:}"
  for ((i = ${#deps[@]} - 1; i >= 0; i--)); do add_module "${deps[i]}"; done
  add_module "${line%%:*}"
done

insmods=""
for m in "${load_order[@]}"; do
  name=$(basename "$m"); name=${name%%.ko*}.ko
  copy_module "$m" "$root/lib/modules/$name"
  insmods+="insmod /lib/modules/$name
"
done

# busybox acpid turns the power button's key event (read through evdev) into "PWRF" and
# runs the action mapped to it, a path relative to its conf dir.
cat > "$root/etc/acpid.conf" <<'EOF'
PWRF power-off
EOF
cat > "$root/etc/acpi/power-off" <<'EOF'
#!/bin/sh
exec poweroff -f
EOF
chmod 755 "$root/etc/acpi/power-off"

cat > "$root/init" <<EOF
#!/bin/sh
export PATH=/sbin:/bin:/usr/sbin:/usr/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
exec </dev/console >/dev/console 2>&1
${insmods}
# acpid only watches the input devices present when it starts: wait for the power button.
power_button() {
  for d in /sys/class/input/event*; do
    [ "\$(cat "\$d/device/name" 2>/dev/null)" = "Power Button" ] && return 0
  done
  return 1
}
n=0
until power_button || [ \$n -ge 100 ]; do sleep 0.1; n=\$((n + 1)); done
acpid -f -c /etc/acpi -a /etc/acpid.conf -l /run/acpid.log -p /run/acpid.pid &
acpid=\$!
# Report ready only once acpid holds the input devices open, so no press is lost.
n=0
until ls -l /proc/\$acpid/fd 2>/dev/null | grep -q /dev/input/event || [ \$n -ge 100 ]; do
  sleep 0.1; n=\$((n + 1))
done
if ! power_button || ! ls -l /proc/\$acpid/fd 2>/dev/null | grep -q /dev/input/event; then
  echo "vmkiln-guest: power button not available"
fi
echo "vmkiln-guest: ready"
while :; do sleep 3600; done
EOF
chmod 755 "$root/init"

# Fixed times and inode numbers: the same inputs give the same image.
find "$root" -exec touch -h -d @0 {} +
(cd "$root" && find . -mindepth 1 | LC_ALL=C sort | cpio -o -H newc -R 0:0 --reproducible --quiet) |
  gzip -9 -n > "$work/initrd.img"
cp "$kernel" "$work/vmlinuz"

mv -f "$work/vmlinuz" "$out/vmlinuz"
mv -f "$work/initrd.img" "$out/initrd.img"
printf '%s\n' "$stamp_text" > "$work/stamp"
mv -f "$work/stamp" "$out/.stamp"
