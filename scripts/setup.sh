#!/usr/bin/env bash
# Installs everything vmkiln needs to build, run and test on Debian 12, as root.
# Safe to run again: a machine that is already set up is left as it is in seconds.
set -euo pipefail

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

base_pkgs=(build-essential cmake pkg-config libyaml-cpp-dev nlohmann-json3-dev libcurl4-openssl-dev
  libfmt-dev libasio-dev libgtest-dev libgmock-dev genisoimage dnsmasq-base iproute2 busybox-static cpio
  linux-image-amd64 kmod curl python3-yaml debootstrap e2fsprogs iputils-ping bind9-dnsutils
  mandoc groff-base systemd dpkg-dev python3-jsonschema lintian systemd-container resource-agents
  clang-19 libclang-rt-19-dev)
bp_pkgs=(qemu-system-x86 qemu-utils)

missing=()
for p in "${base_pkgs[@]}" "${bp_pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ] || [ -n "${fresh_lists:-}" ]; then
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${base_pkgs[@]}" >/dev/null
  apt-get install -y -qq --no-install-recommends -t bookworm-backports "${bp_pkgs[@]}" >/dev/null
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
