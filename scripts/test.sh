#!/usr/bin/env bash
# Sets the machine up (as root), builds vmkiln and the cloud guest of the end-to-end test (once: the
# guest is cached) and runs every test: the normal build with all tests (unit, host tests in private
# network namespaces, system tests with real QEMU), then the unit tests again under
# AddressSanitizer + UndefinedBehaviorSanitizer, each fuzz target for a short while, and the unit
# tests under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh test

jobs=$(nproc)

configure() {  # configure DIR [cmake options...]
  local dir=$1
  shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
}

unit_targets() {  # the unit test binaries of a configured build
  cmake --build "$1" --target help | sed -n 's/^\.\.\. \(unit_[a-z0-9_]*\)$/\1/p'
}

build_units() {  # build_units DIR [cmake options...]: only the unit test binaries
  configure "$@"
  cmake --build "$1" -j "$jobs" --target $(unit_targets "$1") >/dev/null
}

echo "== build"
# The demo configures the same tree without its tests.
configure build -DBUILD_TESTING=ON
cmake --build build -j "$jobs" >/dev/null
echo "== cloud guest"
bash scripts/build-cloud-guest.sh build/cloud-guest
echo "== all tests"
ctest --test-dir build --output-on-failure -j "$jobs"

# One clang 19 build serves both: the fuzz targets' build instruments every source with
# AddressSanitizer and UndefinedBehaviorSanitizer, and the unit tests built there run under them
# (the second compiler also catches what g++ lets through).
echo "== unit tests under AddressSanitizer and UndefinedBehaviorSanitizer (clang 19)"
CXX=clang++-19 build_units build-fuzz -DVMKILN_FUZZ=ON -DBUILD_TESTING=ON
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-fuzz --output-on-failure -j "$jobs" -L unit

echo "== fuzz targets, 25 s each from their committed corpora"
bash scripts/fuzz.sh 25

echo "== unit tests under ThreadSanitizer"
build_units build-tsan -DVMKILN_SANITIZE=thread
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L unit
