#!/usr/bin/env bash
# The Debian package as CPack builds it from the build tree: its name, its control fields (every
# library the binary needs is a dependency, found through dpkg's own database), its file list, its
# copyright file and changelog, lintian's verdict at its default level (and no hardening tag at its
# info level), the packaged binary run from an unpacked root and built with Debian's hardening
# (hardening-check); installed into a root of its own, its units enabled, and purged.
# Usage: package_test.sh BUILD_DIR SOURCE_DIR VERSION
set -euo pipefail
build=$1 src=$2 version=$3

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0
problem() { echo "$*"; fail=1; }

if ! cpack --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1; then
  cat "$tmp/cpack.log"
  exit 1
fi
deb=$tmp/out/vmkiln_${version}_amd64.deb
[ -f "$deb" ] || { echo "no $(basename "$deb") among: $(ls "$tmp/out")"; exit 1; }

# Control fields.
while read -r name value; do
  got=$(dpkg-deb -f "$deb" "$name")
  [ "$got" = "$value" ] || problem "control field $name: \"$got\", want \"$value\""
done <<TABLE
Package vmkiln
Version $version
Architecture amd64
Section admin
TABLE
depends=", $(dpkg-deb -f "$deb" Depends),"
for dep in "qemu-system-x86 (>= 1:9.1)" genisoimage; do
  [[ $depends == *", $dep,"* ]] || problem "Depends lacks $dep: $depends"
done
dpkg-deb --ctrl-tarfile "$deb" | tar -t > "$tmp/control"
for script in postinst prerm postrm; do
  grep -qx "./$script" "$tmp/control" || problem "no $script"
done

# Files: each one expected is there, and nothing lies outside the package's own places.
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./||' | grep -v '/$' | sort > "$tmp/files"
{
  cat <<'TABLE'
usr/bin/vmkiln
usr/lib/systemd/system/vmkiln@.service
usr/lib/systemd/system/vmkiln-backup@.service
usr/lib/systemd/system/vmkiln-backup@.timer
usr/lib/ocf/resource.d/vmkiln/guest
usr/share/man/man1/vmkiln.1.gz
usr/share/man/man5/vmkiln.yml.5.gz
usr/share/vmkiln/vmkiln.schema.json
usr/share/doc/vmkiln/README.md
usr/share/doc/vmkiln/copyright
usr/share/doc/vmkiln/changelog.gz
TABLE
  for example in "$src"/examples/*.yml; do echo "usr/share/doc/vmkiln/examples/$(basename "$example")"; done
} | sort > "$tmp/expected"
if ! diff -u "$tmp/expected" "$tmp/files" > "$tmp/files.diff"; then
  echo "package files differ from the expected ones (- expected, + packaged):"
  cat "$tmp/files.diff"
  fail=1
fi

# The unpacked package.
root=$tmp/root
dpkg-deb -x "$deb" "$root"
status=0
err=$("$root/usr/bin/vmkiln" 2>&1 >/dev/null) || status=$?
[ "$status" = 2 ] && [ "$err" = "usage: vmkiln config.yml" ] ||
  problem "packaged vmkiln without an argument: status $status, \"$err\""

# The packaged binary as hardening-check (devscripts) sees it: a PIE with stack protector, fortified
# libc calls, read-only relocations and immediate binding; its lines are printed. Its "Control flow
# integrity" asks for the program's IBT and SHSTK properties, which no program linked on Debian 12
# has (the C library's start files and libyaml-cpp.a carry none, so the linker drops them): that
# line is left out, and the program's own code is checked for CET's marks instead: main, whose
# address _start hands to the C library, begins with endbr64.
bin=$root/usr/bin/vmkiln
if command -v hardening-check >/dev/null; then
  hardening=$(hardening-check --nocfprotection "$bin" 2>&1) || problem "hardening-check failed:"
  printf '%s\n' "$hardening"
else
  problem "hardening-check not found (devscripts)"
fi
entry=$(readelf -h "$bin" | sed -n 's/^ *Entry point address: *//p')
main=$(objdump -d --no-show-raw-insn --start-address="$entry" --stop-address=$((entry + 64)) "$bin" |
  sed -n 's/.*lea .*,%rdi *# \([0-9a-f]*\).*/\1/p' | head -n1)
first=$(objdump -d --no-show-raw-insn --start-address="0x${main:-0}" --stop-address=$((0x${main:-0} + 4)) "$bin" |
  sed -n "s/^ *${main:-none}:[[:space:]]*//p")
[ "$first" = endbr64 ] || problem "main (at 0x${main:-?}, from _start at $entry) begins with \"$first\", not endbr64"

# Every library the binary is linked with comes from a package it depends on.
for soname in $(readelf -d "$root/usr/bin/vmkiln" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
  owner=$(dpkg -S "*/x86_64-linux-gnu/$soname" 2>/dev/null | sed -n '1s/:.*//p') || true
  if [ -z "$owner" ]; then
    problem "no installed package holds $soname"
  elif [[ $depends != *", $owner "* && $depends != *", $owner,"* ]]; then
    problem "Depends lacks $owner (for $soname): $depends"
  fi
done

for page in "$root"/usr/share/man/man*/*.gz; do
  gzip -t "$page" || problem "$page is not gzipped"
done
for unit in "$src"/dist/systemd/*; do
  cmp -s "$unit" "$root/usr/lib/systemd/system/$(basename "$unit")" || problem "$(basename "$unit") differs"
done
cmp -s "$src/schema/vmkiln.schema.json" "$root/usr/share/vmkiln/vmkiln.schema.json" || problem "schema differs"
# Installed examples name the installed schema, so that a copy in /etc/vmkiln still finds it.
for example in "$root"/usr/share/doc/vmkiln/examples/*.yml; do
  first=$(head -n1 "$example")
  [ "$first" = "# yaml-language-server: \$schema=/usr/share/vmkiln/vmkiln.schema.json" ] ||
    problem "$(basename "$example"): first line \"$first\""
  diff <(tail -n +2 "$example") <(tail -n +2 "$src/examples/$(basename "$example")") >/dev/null ||
    problem "$(basename "$example") differs from examples/ beyond its first line"
done
# The copyright file and the changelog: machine-readable, the project's licence, the changelog's
# newest entry for this version, signed by the package's maintainer.
copyright=$root/usr/share/doc/vmkiln/copyright
head -n1 "$copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  problem "copyright: not in the machine-readable format"
grep -qx 'License: Expat' "$copyright" || problem "copyright: the project's licence (Expat) is not named"
grep -q '^MIT License$' "$src/LICENSE" || problem "LICENSE: not the MIT licence the copyright file names"
changelog=$(zcat "$root/usr/share/doc/vmkiln/changelog.gz")
top=$(printf '%s\n' "$changelog" | head -n1)
[ "$top" = "vmkiln ($version) unstable; urgency=medium" ] || problem "changelog: newest entry \"$top\", want version $version"
maintainer=$(dpkg-deb -f "$deb" Maintainer)
printf '%s\n' "$changelog" | grep -q "^ -- $maintainer  " || problem "changelog: not signed by the maintainer $maintainer"

# Installed into a root of its own by dpkg (its maintainer scripts run outside a chroot, on
# $DPKG_ROOT), a guest's unit and backup timer enabled by systemctl and the timer run once, then
# purged: no link is left pointing at the removed units, nor the timer's stamp; the definitions
# stay.
inst=$tmp/installed
mkdir -p "$inst/var/lib/dpkg/info" "$inst/var/lib/dpkg/updates" "$inst/var/lib/dpkg/triggers"
touch "$inst/var/lib/dpkg/status" "$inst/var/lib/dpkg/available"
dpkg_in() {
  dpkg --root="$inst" --force-script-chrootless --force-depends --force-bad-path --log=/dev/null "$@" \
    >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log"; return 1; }
}
if dpkg_in --install "$deb"; then
  [ -d "$inst/etc/vmkiln" ] || problem "postinst made no $inst/etc/vmkiln"
  echo "ram: 256M" >"$inst/etc/vmkiln/web.yml"
  systemctl --root="$inst" enable vmkiln@web.service vmkiln-backup@web.timer >"$tmp/enable.log" 2>&1 ||
    problem "systemctl enable: $(cat "$tmp/enable.log")"
  mkdir -p "$inst/var/lib/systemd/timers"
  touch "$inst/var/lib/systemd/timers/stamp-vmkiln-backup@web.timer"
  enabled=$(find "$inst/etc/systemd/system" -type l -name 'vmkiln*' | sed "s|^$inst||" | sort | tr '\n' ' ')
  [ "$enabled" = "/etc/systemd/system/multi-user.target.wants/vmkiln@web.service /etc/systemd/system/timers.target.wants/vmkiln-backup@web.timer " ] ||
    problem "systemctl enable made the links: $enabled"
  if dpkg_in --purge vmkiln; then
    left=$(find "$inst/etc/systemd" "$inst/var/lib/systemd" \( -xtype l -o -name '*vmkiln*' \) | sed "s|^$inst||")
    [ -z "$left" ] || problem "left after a purge: $left"
    [ -f "$inst/etc/vmkiln/web.yml" ] || problem "a purge removed the definition /etc/vmkiln/web.yml"
  else
    problem "dpkg --purge failed"
  fi
else
  problem "dpkg --install into $inst failed"
fi

# lintian at its default level (errors and warnings) has nothing to say, and at its info level it
# names no hardening tag (hardening-no-bindnow, hardening-no-fortify-functions, ...).
lint=$(lintian --display-info --tag-display-limit 0 "$deb" 2>&1 | grep -v '^running with root privileges is not recommended!$' || true)
findings=$(printf '%s\n' "$lint" | grep -v '^I: ' | grep . || true)
[ -z "$findings" ] || problem "lintian: $findings"
hardening_tags=$(printf '%s\n' "$lint" | grep '^I: [^ ]*: hardening-' || true)
[ -z "$hardening_tags" ] || problem "lintian: $hardening_tags"
exit $fail
