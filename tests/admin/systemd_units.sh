#!/usr/bin/env bash
# The shipped systemd units: systemd-analyze verify finds nothing to say about any of them (in a
# temporary root that holds the host's own units, the units under test and stand-ins for the
# programs they start), and the settings that make the start wait for the guest, a stop graceful
# and a backup's failure the unit's are the ones in force; the sandboxes keep what a guest needs
# and nothing that would break one, and systemd-analyze security rates each within its bound.
# Usage: systemd_units.sh SOURCE_DIR
set -euo pipefail
src=$1
units=$src/dist/systemd

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/usr/lib/systemd" "$root/usr/bin"
cp -a /usr/lib/systemd/system "$root/usr/lib/systemd/"
cp "$units"/* "$root/usr/lib/systemd/system/"
for prog in vmkiln; do
  printf '#!/bin/sh\n' > "$root/usr/bin/$prog"
  chmod +x "$root/usr/bin/$prog"
done

fail=0
# verify exits 0 after warnings such as an unknown key: any output is a finding.
if ! out=$(systemd-analyze verify --root="$root" --man=no \
    vmkiln@web.service vmkiln-backup@web.service vmkiln-backup@web.timer 2>&1) || [ -n "$out" ]; then
  echo "systemd-analyze verify:"
  echo "$out"
  fail=1
fi

# unit file, setting as it must appear
while read -r unit line; do
  grep -qxF -- "$line" "$units/$unit" || { echo "$unit: missing line: $line"; fail=1; }
done <<'TABLE'
vmkiln@.service Type=notify
vmkiln@.service NotifyAccess=main
vmkiln@.service ExecStart=/usr/bin/vmkiln /etc/vmkiln/%i.yml
vmkiln@.service KillMode=mixed
vmkiln@.service KillSignal=SIGTERM
vmkiln@.service SuccessExitStatus=130 143
vmkiln@.service Restart=on-failure
vmkiln@.service WantedBy=multi-user.target
vmkiln-backup@.service Type=oneshot
vmkiln-backup@.service ExecStart=/usr/bin/vmkiln --backup %i
vmkiln-backup@.service TimeoutStartSec=infinity
vmkiln-backup@.service Requisite=vmkiln@%i.service
vmkiln-backup@.timer OnCalendar=daily
vmkiln-backup@.timer Persistent=true
vmkiln-backup@.timer WantedBy=timers.target
vmkiln@.service CapabilityBoundingSet=CAP_NET_ADMIN CAP_SETUID CAP_SETGID CAP_DAC_OVERRIDE CAP_KILL CAP_SYS_CHROOT
vmkiln@.service NoNewPrivileges=yes
vmkiln@.service ProtectSystem=full
vmkiln@.service ReadWritePaths=-/etc/vmkiln
vmkiln@.service DevicePolicy=closed
vmkiln@.service DeviceAllow=/dev/kvm rw
vmkiln@.service DeviceAllow=/dev/net/tun rw
vmkiln@.service DeviceAllow=block-* rw
vmkiln@.service RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK
vmkiln@.service SystemCallFilter=@system-service
vmkiln@.service SystemCallFilter=chroot seccomp
vmkiln@.service SystemCallErrorNumber=EPERM
vmkiln-backup@.service CapabilityBoundingSet=
vmkiln-backup@.service ProtectSystem=strict
vmkiln-backup@.service PrivateNetwork=yes
vmkiln-backup@.service RestrictAddressFamilies=AF_UNIX
TABLE
# What would break a guest under vmkiln@: QEMU's TCG writes the code it runs
# (MemoryDenyWriteExecute), /dev/kvm and /dev/net/tun hidden (PrivateDevices), the host's bridges
# and tap devices out of reach (PrivateNetwork, PrivateUsers), images under /home (ProtectHome) or
# anywhere else a definition may name (ProtectSystem=strict), QEMU hidden in /proc from the launcher
# once it runs as another user (ProtectProc).
if bad=$(grep -E '^(MemoryDenyWriteExecute|PrivateDevices|PrivateNetwork|PrivateUsers|ProtectHome|ProtectProc)=|^ProtectSystem=strict' \
    "$units/vmkiln@.service"); then
  echo "vmkiln@.service: settings that break a guest: $bad"
  fail=1
fi

# systemd's own rating of each sandbox (0 for the tightest, 10 for none), offline, within bounds.
while read -r unit bound; do
  out=$(systemd-analyze security --offline=true --root="$root" --no-pager "$unit" 2>&1) || true
  level=$(printf '%s\n' "$out" | sed -n "s/.*Overall exposure level for $unit: \([0-9.]*\).*/\1/p")
  echo "$unit: exposure ${level:-unknown} (at most $bound)"
  if [ -z "$level" ] || ! awk -v level="$level" -v bound="$bound" 'BEGIN { exit !(level <= bound) }'; then
    echo "$out"
    fail=1
  fi
done <<'TABLE'
vmkiln@web.service 5.0
vmkiln-backup@web.service 2.0
TABLE
grep -qx 'RandomizedDelaySec=[1-9][0-9a-z ]*' "$units/vmkiln-backup@.timer" ||
  { echo "vmkiln-backup@.timer: no RandomizedDelaySec"; fail=1; }

# The stop timeout must leave the launcher its whole default shutdown-timeout and more.
shutdown=$(/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["properties"]["shutdown-timeout"]["default"])' \
  "$src/schema/vmkiln.schema.json")
stop=$(sed -n 's/^TimeoutStopSec=\([0-9]\+\)s\?$/\1/p' "$units/vmkiln@.service")
if [ -z "$stop" ] || [ "$stop" -le "$shutdown" ]; then
  echo "vmkiln@.service: TimeoutStopSec (${stop:-unset} s) must exceed the default shutdown-timeout ($shutdown s)"
  fail=1
fi
exit $fail
