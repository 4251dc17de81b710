#!/usr/bin/env bash
# Runs the benchmark suite, as root, after scripts/setup.sh: builds vmkiln, the benchmark programs
# and the tiny test guest, then runs bench_suite, which compares the launcher with the plainest
# way of doing each job (A and B interleaved, in private network and mount namespaces of its own)
# and prints one table. Rounds and sizes come from the environment; see docs/performance.md.
#
#   scripts/bench.sh
#   BENCH_ROUNDS=50 BENCH_ONLY=1,3,4 scripts/bench.sh
set -euo pipefail
cd "$(dirname "$0")/.."

[ "$(id -u)" -eq 0 ] || { echo "bench: must run as root" >&2; exit 1; }
for tool in cmake qemu-system-x86_64 qemu-img genisoimage ip; do
  command -v "$tool" >/dev/null || { echo "bench: $tool not found; run scripts/setup.sh first" >&2; exit 1; }
done

build=${BENCH_BUILD_DIR:-build}
echo "== build ($build)" >&2
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j 2 --target vmkiln bench_suite bench_qmp_holder bench_qmp_status >/dev/null
bash scripts/build-tiny-guest.sh "$build/tiny-guest"

echo "== bench" >&2
exec "$build/bench_suite" "$build/tiny-guest"
