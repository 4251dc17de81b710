# shellcheck shell=bash
# Sourced by scripts/setup.sh: the Debian packages the project's scripts install, in this one place.

# From bookworm-backports: QEMU 10 (Debian 12's own QEMU 7.2 lacks -run-with).
backports_pkgs=(qemu-system-x86 qemu-utils)

# Building vmkiln and running a guest with it, as the demo does.
demo_pkgs=(
  build-essential cmake pkg-config          # the build
  libyaml-cpp-dev nlohmann-json3-dev libcurl4-openssl-dev libfmt-dev libasio-dev
  python3-yaml                              # renders --help and the man pages from docs/reference.yml
  genisoimage                               # cloud-init seed images
  dnsmasq-base iproute2                     # the demo's bridge, DHCP and DNS
  iputils-ping bind9-dnsutils procps        # what the demo shows of the guest (ping, dig, pgrep)
  debootstrap e2fsprogs                     # the Debian cloud guest, made into an ext4 image
)

# What the tests need beside those.
test_pkgs=(
  libgtest-dev libgmock-dev                 # GoogleTest
  busybox-static cpio linux-image-amd64 kmod  # the tiny test guest: its initramfs and kernel
  curl                                      # HTTP peers of the health-check tests
  mandoc groff-base python3-jsonschema      # the man pages and the schema
  systemd dpkg-dev lintian devscripts       # the units, the package, hardening-check
  systemd-container resource-agents         # booted systemd containers, the cluster test
  clang-19 libclang-rt-19-dev               # the fuzz targets and the sanitizer build
)
