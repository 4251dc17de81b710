#!/usr/bin/env bash
# Installs what vmkiln needs on Debian 12, as root: `setup.sh demo` what building it and running a
# guest need (the demo), `setup.sh` or `setup.sh test` that and everything the tests need.
# Safe to run again: a machine that is already set up is left as it is in seconds. apt's progress
# shows as a line for every tenth of the download and of the installation; its own output goes to
# /var/log/vmkiln-setup.log, whose last lines are shown when it fails.
set -euo pipefail

what=${1:-test}
case $what in
  demo | test) ;;
  *) echo "usage: $0 [demo|test]" >&2; exit 2 ;;
esac

[ "$(id -u)" -eq 0 ] || { echo "setup: must run as root" >&2; exit 1; }

export DEBIAN_FRONTEND=noninteractive

# Debian 12's own QEMU (7.2) lacks -run-with; backports carries QEMU 10. Its source uses the same
# archive as the machine's own bookworm source, wherever that is.
# shellcheck source=lib/debian-mirror.sh
source "$(dirname "$0")/lib/debian-mirror.sh"
mirror=$(debian_mirror bookworm) || { echo "setup: cannot tell where Debian's archive is" >&2; exit 1; }
backports=/etc/apt/sources.list.d/vmkiln-backports.sources
backports_text="Types: deb
URIs: $mirror
Suites: bookworm-backports
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg"
if [ "$(cat "$backports" 2>/dev/null)" != "$backports_text" ]; then
  printf '%s\n' "$backports_text" > "$backports"
  # A new or changed source needs a fresh package list.
  fresh_lists=1
fi

# shellcheck source=lib/packages.sh
source "$(dirname "$0")/lib/packages.sh"
pkgs=("${demo_pkgs[@]}")
[ "$what" = demo ] || pkgs+=("${test_pkgs[@]}")

missing=()
for p in "${pkgs[@]}" "${backports_pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

log=/var/log/vmkiln-setup.log
failed() {
  echo "setup: $1 failed; the last lines of $log:" >&2
  tail -n 30 "$log" >&2
  exit 1
}
# apt_install [apt-get option...] PACKAGE...: apt's status lines (APT::Status-Fd) come through
# fd 3 into the pipe; one line is shown whenever the download or the installation has come
# another tenth of the way.
apt_install() {
  apt-get install -y --no-install-recommends -o APT::Status-Fd=3 "$@" 3>&1 >>"$log" 2>&1 |
    awk -F: '
      $1 == "dlstatus" || $1 == "pmstatus" {
        what = ($1 == "dlstatus") ? "downloading" : "installing"
        tenth = int($3 / 10)
        if (!(what in shown) || tenth > shown[what]) {
          shown[what] = tenth
          printf "  %s: %3d%%  %s\n", what, tenth * 10, $4
          fflush()
        }
      }'
}

if [ ${#missing[@]} -gt 0 ] || [ -n "${fresh_lists:-}" ]; then
  echo "setup: installing ${#missing[@]} packages and what they depend on (the first time: several minutes)"
  : > "$log"
  echo "  reading the package lists"
  apt-get update >>"$log" 2>&1 || failed "apt-get update"
  apt_install "${pkgs[@]}" || failed "installing the packages"
  apt_install -t bookworm-backports "${backports_pkgs[@]}" || failed "installing QEMU from bookworm-backports"
fi

# QEMU expects the group kvm; tap devices are handed to it as well.
getent group kvm >/dev/null || groupadd --system kvm

# The launcher passes -run-with user=...; QEMU older than 9.1 does not know it.
qemu=$(command -v qemu-system-x86_64 || true)
if [ -z "$qemu" ]; then
  echo "setup: qemu-system-x86_64 is not installed" >&2
  exit 1
fi
if ! "$qemu" -run-with help >/dev/null 2>&1 && ! "$qemu" -help 2>/dev/null | grep -q -- '^-run-with'; then
  echo "setup: $qemu ($("$qemu" --version | head -n1)) does not accept -run-with;" \
       "vmkiln needs QEMU 9.1 or newer (qemu-system-x86 from bookworm-backports)" >&2
  exit 1
fi
