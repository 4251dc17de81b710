#!/usr/bin/env bash
# Builds the libFuzzer targets (clang 19, in build-fuzz) and runs each for SECONDS (default 25),
# starting from a scratch copy of its committed corpus fuzz/corpus/TARGET, so the repository is
# never written to. Quiet unless a target fails: then its log and the input that failed (kept in
# build-fuzz/artifacts/) are shown and the status is 1. Each run's whole libFuzzer log is kept in
# build-fuzz/logs/TARGET.log, the corpus it grew in build-fuzz/grown/TARGET.
#
#   scripts/fuzz.sh [SECONDS [TARGET...]]     e.g. scripts/fuzz.sh 1200 qmp_fuzz
#
# Needs clang-19 and libclang-rt-19-dev (scripts/setup.sh installs them).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-25}
shift || true
build=build-fuzz

CXX=clang++-19 cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVMKILN_FUZZ=ON >/dev/null
cmake --build "$build" -j 2 --target fuzz >/dev/null

if [ $# -eq 0 ]; then
  set -- $(cd fuzz && ls -- *_fuzz.cpp | sed 's/\.cpp$//')
fi

# The longest input each target is given: a definition needs room for nesting, a QMP stream for a
# few messages (an input led by a NUL byte and two more also holds some 64 KiB of blanks).
max_len() {
  case $1 in
    definition_fuzz) echo 16384 ;;
    qmp_fuzz) echo 8192 ;;
    *) echo 4096 ;;
  esac
}

# Reports name functions and lines when a symbolizer is at hand.
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ] && command -v llvm-symbolizer >/dev/null; then
  export ASAN_SYMBOLIZER_PATH=$(command -v llvm-symbolizer)
fi

mkdir -p "$build/logs" "$build/artifacts" "$build/grown"
failed=0
for target in "$@"; do
  bin=$build/fuzz/$target
  [ -x "$bin" ] || { echo "fuzz: no target $target" >&2; exit 2; }
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/vmkiln-fuzz.XXXXXX")
  cp -r "fuzz/corpus/$target" "$scratch/corpus"
  dict=()
  [ -f "fuzz/$target.dict" ] && dict=(-dict="fuzz/$target.dict")
  log=$build/logs/$target.log
  # -timeout: one input taking longer is a hang; -rss_limit_mb and -malloc_limit_mb: memory beyond
  # them is unbounded use.
  if ! "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=512 \
      -max_len="$(max_len "$target")" -print_final_stats=1 -artifact_prefix="$scratch/" "${dict[@]}" \
      "$scratch/corpus" >"$log" 2>&1; then
    failed=1
    echo "fuzz: $target failed after at most $seconds s; the end of $log:" >&2
    tail -n 60 "$log" >&2
    for a in "$scratch"/crash-* "$scratch"/leak-* "$scratch"/timeout-* "$scratch"/oom-*; do
      [ -e "$a" ] || continue
      cp "$a" "$build/artifacts/${target}-$(basename "$a")"
      echo "fuzz: input kept as $build/artifacts/${target}-$(basename "$a");" \
           "replay it with $bin $build/artifacts/${target}-$(basename "$a")" >&2
    done
  fi
  rm -rf "$build/grown/$target"
  mv "$scratch/corpus" "$build/grown/$target"
  rm -rf "$scratch"
done
exit "$failed"
