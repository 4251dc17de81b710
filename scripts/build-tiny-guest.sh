#!/usr/bin/env bash
# build-tiny-guest.sh OUTDIR
#
# Builds the tiny guest that the system tests and the demo boot under QEMU:
#   OUTDIR/vmlinuz     the host's newest installed Debian kernel (linux-image-amd64)
#   OUTDIR/initrd.img  a gzip'd newc initramfs: busybox-static, the ACPI `button` and
#                      `evdev` modules, the virtio PCI and virtio block modules, and an /init
#                      that waits for the ACPI power button
#
# The guest does nothing but boot, answer the power button and idle, unless its kernel command
# line asks for the console shell or the command channel (both below). Boot it with
#   qemu-system-x86_64 -machine pc -accel tcg -m 256 -nodefaults -display none \
#     -serial stdio -kernel OUTDIR/vmlinuz -initrd OUTDIR/initrd.img \
#     -append "console=ttyS0 quiet"
# console=ttyS0 is required: once the guest is up, /init writes exactly one line,
#   vmkiln-guest: ready
# to the console (the first serial port). From then on the ACPI power button
# (QMP system_powerdown) makes the guest run `poweroff -f`, and QEMU exits with status 0.
# system_reset reboots it, and the ready line appears again. No disk or NIC is needed; a NIC
# that QEMU is given is ignored.
#
# Console shell: only when the kernel command line holds the word vmkiln.shell. Once the ready
# line is written, an interactive busybox shell (ash) runs on the console, ttyS0, which is its
# controlling terminal, so line editing, job control and ^C work. It shows the prompt
#   vmkiln-guest# 
# (ending in one space) and nothing before it, no banner. What the first serial port receives
# is typed into it, with "\r" as Enter, as a terminal sends it; typed characters are echoed,
# and output comes back on ttyS0 with "\r\n" line ends. Typing  echo hello-$((6*7))  and "\r"
# gives back the echoed line, then
#   hello-42
# and the next prompt. After each prompt the line editor asks the terminal where its cursor is
# (ESC [ 6 n); a terminal answers that, and anything else may ignore it. A shell that ends
# (exit, or ^D on an empty line) is replaced a second later by a new one, which shows the prompt
# again. The power button and system_reset work as without it; after a reset the ready line
# comes again, then the prompt. Give QEMU the port as a socket to connect to, e.g.
#   qemu-system-x86_64 ... -append "console=ttyS0 quiet vmkiln.shell" \
#     -serial unix:console.sock,server=on,wait=off
# (what is sent to console.sock is the keyboard), or as -serial stdio on a terminal.
#
# Disks: every virtio disk (-drive ...,if=virtio, or -device virtio-blk-pci) shows up as
# /dev/vda, /dev/vdb, ... in the order of their PCI slots (for if=virtio drives, their order
# on QEMU's command line), and all of them exist by the time the ready line is written. The
# guest only reads or writes them when told to through the command channel.
#
# Command channel: only when the kernel command line holds the word vmkiln.commands. The
# guest then reads commands from its second serial port (ttyS1), one per line, and answers
# each with exactly one line ending in "\n" on the same port. Nothing is echoed, a "\r" at
# the end of a line is dropped, blank lines are ignored, and commands run one after the other
# (only the loop that seq starts runs alongside later ones).
# The ready line is written only once the guest listens on the port. Give the port to QEMU
# with a second -serial, e.g.
#   qemu-system-x86_64 ... -append "console=ttyS0 quiet vmkiln.commands" \
#     -serial file:console.log -serial unix:cmd.sock,server=on,wait=off \
#     -drive file=a.qcow2,format=qcow2,if=virtio -drive file=b.raw,format=raw,if=virtio
# and connect to cmd.sock after the ready line. If ttyS1 cannot be used, the line
#   vmkiln-guest: command channel not available
# comes before the ready line. The commands and their answers:
#   write DEV OFFSET_KIB LENGTH_KIB
#       writes LENGTH_KIB KiB from /dev/urandom to block device DEV (e.g. /dev/vda), starting
#       at byte OFFSET_KIB*1024, with O_DIRECT, fsync and sync: when the answer comes, QEMU
#       has the data and has been asked to flush it. Answers "done write", or "fail write"
#       (bad arguments, no such block device, or a failed write). The first write after boot
#       may take a second more, while the kernel seeds its random generator.
#   seq DEV...
#       starts, in the background, a loop that writes the numbers 1, 2, 3, ... : N to each DEV
#       in the order given, then N+1 to each, and so on. N goes to the first 512 bytes of the
#       device as one O_DIRECT, fsync'd write, finished before the next one starts: N in
#       decimal ASCII, one "\n", then NULs up to 512 bytes (for N=42: "42\n" and 509 NULs).
#       So at any moment a device's number equals that of each device after it in the list,
#       or is one ahead.
#       Answers "done seq" once the loop runs; "fail seq" if no DEV is given, one is not a
#       block device, or a loop is already running (end it with stop first).
#   stop
#       ends the seq loop and answers once its last write is complete: "done stop", also
#       when no loop was running, or "fail stop" if a write of the loop had failed (which
#       ended the loop there).
#   sync
#       runs sync and answers "done sync" ("fail sync" if given arguments).
#   flood SECONDS
#       writes lines to the console (ttyS0) for SECONDS seconds, a whole number from 1 to 600,
#       as fast as the serial port takes them, to measure how fast the host drains it. Each
#       line is "flood ", its number (from 1, as 10 decimal digits), " ", the 62 characters
#       a-z A-Z 0-9 and "\n": 80 bytes, which the console's tty sends as 81, turning the
#       "\n" into "\r\n" (onlcr). E.g. line 42 is
#         flood 0000000042 abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789
#       The lines are written in blocks of 50, and the first block that ends past SECONDS is the
#       last, so their number is a multiple of 50. Answers "done flood BYTES" once all of them
#       have left the guest's serial port: BYTES is what they take on the serial line, the
#       number of lines times 81 (times 80 if onlcr or opost is off on ttyS0, e.g. after
#       `stty -onlcr` in the console shell). So a reader of all the console's output, or a
#       -serial file:, gets exactly BYTES bytes more during the flood, plus whatever else was
#       written to the console meanwhile. QEMU hands the port's output to its chardev one byte
#       at a time, one write(2) each, which under TCG keeps this to some hundreds of KB/s.
#       With nothing connected to a socket chardev, QEMU drops the bytes. A reader that is
#       connected but does not read stops QEMU's serial port, and with it the flood: then, 10
#       seconds past SECONDS, the answer is "fail flood", as it is for a bad SECONDS.
#   anything else
#       answers "fail unknown".
# Without vmkiln.commands the second serial port, if any, is left alone.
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
for want in kernel/drivers/acpi/button kernel/drivers/input/evdev \
            kernel/drivers/virtio/virtio_pci kernel/drivers/block/virtio_blk; do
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

# The console shell's $ENV. ash writes a banner with busybox's version to stdout before it reads
# $ENV, so /init starts it with stdout on /dev/null, and this file puts stdout back on the
# console (stderr) before the first prompt. Shells started from that one do not read it.
cat > "$root/etc/console-shell" <<'EOF'
exec >&2
unset ENV
EOF

# The command channel (see the header): reads commands from a tty, one per line, and answers
# each with one line on the same tty. Touches READY_FILE once it is listening.
cat > "$root/bin/guest-commands" <<'EOF'
#!/bin/sh
# guest-commands TTY READY_FILE
set -f
exec 3<>"$1" || exit 1
# raw: no line editing, no CR/NL translation either way, no signal characters; -echo: the
# host must see nothing but replies. clocal: never wait for or hang up on a carrier.
stty raw -echo clocal <&3 || exit 1
cr=$(printf '\r')
stop_file=/run/seq.stop
seq_pid=

reply() { printf '%s\n' "$*" >&3; }

# A plain decimal number, short enough for shell arithmetic once multiplied by 1024.
kib() { case $1 in '' | *[!0-9]*) return 1 ;; esac; [ ${#1} -le 12 ]; }

# O_DIRECT needs an aligned buffer. busybox dd allocates buffers of 4 KiB and more page-aligned
# but smaller ones unaligned, and when a direct write fails it silently drops O_DIRECT and goes
# through the page cache instead. So a buffer of at least 4 KiB is used for every write here.

# write DEV OFFSET_KIB LENGTH_KIB: O_DIRECT, so every block has gone to the disk when dd
# returns; fsync then flushes the disk's own write cache.
do_write() {
  [ $# -eq 3 ] && [ -b "$1" ] && kib "$2" && kib "$3" || return 1
  dd if=/dev/urandom of="$1" bs=64k iflag=fullblock,count_bytes count=$(($3 * 1024)) \
    oflag=direct,seek_bytes seek=$(($2 * 1024)) conv=notrunc,fsync status=none 2>/dev/null &&
    sync
}

# The loop behind `seq`. The block is the number in decimal and a newline, padded with NULs
# by conv=sync to ibs; obs=4k only gives it an aligned buffer, the write is still 512 bytes.
# It looks for the stop file only between writes, so once it has exited its last write is
# complete. A failed write ends it with status 1.
seq_loop() {
  n=0
  while :; do
    n=$((n + 1))
    for dev; do
      [ -e $stop_file ] && exit 0
      printf '%d\n' $n |
        dd of="$dev" ibs=512 obs=4k count=1 iflag=fullblock conv=sync,notrunc,fsync oflag=direct \
          status=none 2>/dev/null || exit 1
    done
  done
}

do_seq() {
  [ $# -ge 1 ] && [ -z "$seq_pid" ] || return 1
  for dev; do [ -b "$dev" ] || return 1; done
  rm -f $stop_file
  seq_loop "$@" &
  seq_pid=$!
}

# Succeeds if no loop runs or the loop ended without a failed write.
do_stop() {
  [ -n "$seq_pid" ] || return 0
  : > $stop_file
  wait $seq_pid
  status=$?
  seq_pid=
  rm -f $stop_file
  return $status
}

# flood SECONDS (see the header). awk writes the lines to ttyS0 in blocks of 50, each block
# one write that the tty takes whole (blocking while its buffer is full), reads the clock
# after every block, and at the end prints how many lines it wrote. The byte count follows
# from that and from the tty's output flags, read before the flood: with opost and onlcr (the
# kernel's default for the console) each "\n" goes out as "\r\n". Once awk is done, up to a
# few KiB may still wait in the tty and the UART; the answer waits until the port's transmit
# count (tx in /proc/tty/driver/serial, which counts only what went through the tty, not the
# kernel's own console messages) has grown by the byte count. A console that does not drain
# would hold the channel forever, so 10 seconds past SECONDS the command gives up.
flood_awk='
function uptime(  t) {
  getline t < "/proc/uptime"
  close("/proc/uptime")
  return t + 0
}
BEGIN {
  end = uptime() + secs
  pad = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
  n = 0
  do {
    block = ""
    for (i = 0; i < 50; i++) block = block sprintf("flood %010d %s\n", ++n, pad)
    printf "%s", block > tty
    fflush(tty)
  } while (uptime() < end)
  print n
}'

console_tx() { sed -n 's/^0:.* tx:\([0-9]*\).*/\1/p' /proc/tty/driver/serial; }

do_flood() {
  [ $# -eq 1 ] || return 1
  case $1 in [1-9] | [1-9][0-9] | [1-9][0-9][0-9]) ;; *) return 1 ;; esac
  [ "$1" -le 600 ] || return 1
  case " $(stty -F /dev/ttyS0 -a | tr '\n' ' ') " in
    *" -opost "* | *" -onlcr "*) line_bytes=80 ;;
    *) line_bytes=81 ;;
  esac
  tx0=$(console_tx)
  [ -n "$tx0" ] || return 1
  give_up=$(($(cut -d. -f1 /proc/uptime) + $1 + 10))
  lines=$(timeout -s KILL $(($1 + 10)) awk -v secs="$1" -v tty=/dev/ttyS0 "$flood_awk") &&
    [ -n "$lines" ] || return 1
  flood_bytes=$((lines * line_bytes))
  until [ $(($(console_tx) - tx0)) -ge $flood_bytes ]; do
    [ "$(cut -d. -f1 /proc/uptime)" -lt $give_up ] || return 1
    sleep 0.05
  done
}

answer() { # NAME, then the command's exit status in $?
  if [ $? -eq 0 ]; then reply "done $1"; else reply "fail $1"; fi
}

: > "$2"
while :; do
  # A tty that fails or hangs up is not the end of the channel: keep listening.
  IFS= read -r line <&3 || { sleep 1; continue; }
  line=${line%"$cr"}
  set -- $line
  [ $# -ge 1 ] || continue
  cmd=$1
  shift
  case $cmd in
    write) do_write "$@"; answer write ;;
    seq)   do_seq "$@"; answer seq ;;
    stop)  do_stop; answer stop ;;
    sync)  [ $# -eq 0 ] && sync; answer sync ;;
    flood) if do_flood "$@" 2>/dev/null; then reply "done flood $flood_bytes"; else reply "fail flood"; fi ;;
    *)     reply "fail unknown" ;;
  esac
done
EOF
chmod 755 "$root/bin/guest-commands"

cat > "$root/init" <<EOF
#!/bin/sh
export PATH=/sbin:/bin:/usr/sbin:/usr/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
exec </dev/console >/dev/console 2>&1
${insmods}
# virtio_blk adds its disks as it binds; wait until every virtio block device on the PCI bus
# (legacy id 1af4:1001, modern 1af4:1042) has its /dev/vdX, so that the ready line means the
# disks are there.
virtio_disks() {
  want=0
  for d in /sys/bus/pci/devices/*; do
    case "\$(cat "\$d/vendor"):\$(cat "\$d/device")" in
      0x1af4:0x1001|0x1af4:0x1042) want=\$((want + 1)) ;;
    esac
  done
  have=0
  for b in /sys/block/vd*; do [ -e "/dev/\${b#/sys/block/}" ] && have=\$((have + 1)); done
  [ \$have -ge \$want ]
}
n=0
until virtio_disks || [ \$n -ge 100 ]; do sleep 0.1; n=\$((n + 1)); done
virtio_disks || echo "vmkiln-guest: virtio disk missing"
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
# The command channel and the console shell only when asked for.
commands=
shell=
for word in \$(cat /proc/cmdline); do
  case "\$word" in
    vmkiln.commands) commands=1 ;;
    vmkiln.shell) shell=1 ;;
  esac
done
# The ready line only once the command channel listens.
if [ -n "\$commands" ]; then
  guest-commands /dev/ttyS1 /run/commands.ready &
  channel=\$!
  n=0
  until [ -e /run/commands.ready ] || ! kill -0 \$channel 2>/dev/null || [ \$n -ge 100 ]; do
    sleep 0.1; n=\$((n + 1))
  done
  [ -e /run/commands.ready ] || echo "vmkiln-guest: command channel not available"
fi
echo "vmkiln-guest: ready"
# The console shell comes after the ready line (see the header). setsid -c gives it a session
# of its own with ttyS0, its stdin, as the controlling terminal, for job control and for ^C
# and ^Z to reach the command that runs; /dev/console cannot be one. A shell that ends is
# replaced; the pause keeps one that cannot start from spinning.
if [ -n "\$shell" ]; then
  while :; do
    ENV=/etc/console-shell PS1='vmkiln-guest# ' setsid -c sh -i </dev/ttyS0 >/dev/null 2>/dev/ttyS0
    sleep 1
  done
fi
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
