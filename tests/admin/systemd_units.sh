#!/usr/bin/env bash
# The shipped systemd units: systemd-analyze verify finds nothing to say about any of them (in a
# temporary root that holds the host's own units, the units under test and stand-ins for the
# programs they start), and the settings that make the start wait for the guest, a stop graceful
# and a backup's failure the unit's are the ones in force.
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
