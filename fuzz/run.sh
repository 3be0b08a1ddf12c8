#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build-fuzz and runs each for a
# bounded time: fuzz/run.sh [seconds per target, default 60] [target ...].
# New inputs go to build-fuzz/corpus/<target>; crashers to build-fuzz/crashes.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(read_bytes read_text write_read transcode shortest)
build=${SORVEL_FUZZ_BUILD:-build-fuzz}
command -v clang++ >/dev/null || { echo "fuzz/run.sh needs clang++ with libFuzzer" >&2; exit 1; }

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DSORVEL_FUZZ=ON -DSORVEL_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j 2 --target "${targets[@]/#/fuzz_}"

mkdir -p "$build/crashes"
status=0
for t in "${targets[@]}"; do
  work="$build/corpus/$t"
  mkdir -p "$work"
  echo "== fuzz_$t for ${seconds}s"
  # The transcoder reads what the bytes reader reads.
  seeds=("fuzz/corpus/$t")
  [ "$t" = transcode ] && seeds+=(fuzz/corpus/read_bytes)
  # The digits target reads one double's eight bytes, not text.
  input=(-dict=fuzz/json.dict -max_len=65536)
  [ "$t" = shortest ] && input=(-max_len=8)
  # The checked-in seeds are read but never written; what the run learns
  # stays in the build directory. -timeout catches stalls on deep or long
  # input, -rss_limit_mb runaway memory.
  if ! "$build/fuzz/fuzz_$t" "$work" "${seeds[@]}" "${input[@]}" \
      -max_total_time="$seconds" -len_control=200 -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$build/crashes/$t-" 2>"$build/fuzz_$t.log"; then
    status=1
    echo "fuzz_$t FAILED; see $build/fuzz_$t.log and $build/crashes/"
    tail -n 40 "$build/fuzz_$t.log"
  fi
  grep -E '^stat::(number_of_executed_units|average_exec_per_sec|new_units_added|peak_rss_mb)' \
    "$build/fuzz_$t.log" || true
done
exit $status
