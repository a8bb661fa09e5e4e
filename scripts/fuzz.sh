#!/usr/bin/env bash
# fuzz.sh [SECONDS]: builds the libFuzzer targets with clang into build/fuzz
# and runs each for SECONDS (default 30) from its seed corpus in fuzz/corpus.
# New inputs go to a scratch corpus; a crash leaves its input in
# build/fuzz/findings/ and fails the run.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-30}"
dir="$here/build/fuzz"

generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
if [ ! -f "$dir/CMakeCache.txt" ]; then
  CC=clang CXX=clang++ cmake -S "$here" -B "$dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DLUMORA_FUZZ=ON -DLUMORA_TESTS=OFF -DLUMORA_BENCH=OFF
fi
cmake --build "$dir" -j "$(nproc)" --target lumora_fuzzers

mkdir -p "$dir/findings"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
failed=0
ran=0
for target in "$dir"/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  name="$(basename "$target")"
  seeds=("$here/fuzz/corpus/${name#fuzz_}")
  # Captured platform data, where it lies beside the project, seeds the live targets too.
  shared="$here/../shared/testdata/bilibili"
  if [[ "$name" == fuzz_live_* && -d "$shared" ]]; then seeds+=("$shared"); fi
  scratch="$(mktemp -d)"
  echo "fuzz: $name for ${seconds}s"
  if "$target" -seed=1 -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$dir/findings/$name-" "$scratch" "${seeds[@]}" \
      >"$dir/$name.log" 2>&1; then
    grep -E "^stat::number_of_executed_units" "$dir/$name.log" || true
    ran=$((ran + 1))
  else
    echo "fuzz: $name FAILED; its log:" >&2
    tail -n 60 "$dir/$name.log" >&2
    failed=$((failed + 1))
  fi
  rm -rf "$scratch"
done
if [ "$failed" -ne 0 ]; then
  echo "fuzz: $failed of $((ran + failed)) targets found a fault" >&2
  exit 1
fi
echo "fuzz: all $ran targets ran clean"
