#!/usr/bin/env bash
# The probe benchmark (`make bench`): every probe with recording on and off,
# one thread and four, beside the two floors (an empty probe of the same shape,
# and the least a timestamped recorder can do), on both Linux targets; then
# the bytes per event of a recorded run of threeworkers.
set -euo pipefail
cd "$(dirname "$0")/.."
# BENCH_CALLS: calls per thread and run; BENCH_BUILD_<preset>: another build
# folder for a preset (BENCH_BUILD_host, BENCH_BUILD_linux_x64, ...).
calls=${BENCH_CALLS:-2000000}
folder() {
  local name="BENCH_BUILD_${1//-/_}"
  echo "${!name:-build/$1}"
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

need() {
  if [[ ! -x $1 ]]; then
    echo "run-benchmarks: error: program '$1': not built; run 'make build' first" >&2
    exit 1
  fi
}

for preset in linux-x64 linux-x86; do
  bench=$(folder "$preset")/bench/probe_bench_plain
  need "$bench"
  # Recording on writes a real trace; it goes to a temporary folder.
  OMBREL_OUTPUT=$work/bench.trace "$bench" "$calls" > "$work/on.txt"
  rm -f "$work/bench.trace"
  OMBREL_RECORD=0 "$bench" "$calls" > "$work/off.txt"
  echo "== $preset: ns per event, best of 5 runs of $calls calls per thread"
  awk '
    FILENAME ~ /on.txt$/  { on[$1 " " $2] = $3 }
    FILENAME ~ /off.txt$/ { off[$1 " " $2] = $3 }
    END {
      printf "%-34s %8s %8s %8s %8s %9s %9s %8s %8s\n", "probe", "on 1t", "on 4t", "off 1t", "off 4t",
             "empty", "recorder", "on/rec 1t", "on/rec 4t"
      n = split("Enter_Function:1 Exit_Function:1 Start_Profiling:2 End_Profiling:1 Start_Profiling_TailMerge:2 End_Profiling_TailMergeBackStop:1 Enter_CatchOrFinally:1", kinds, " ")
      for (i = 1; i <= n; i++) {
        split(kinds[i], part, ":")
        k = part[1]; a = part[2]
        r1 = on["floor_recorder/" a " 1"]; r4 = on["floor_recorder/" a " 4"]
        printf "%-34s %8.2f %8.2f %8.2f %8.2f %9.2f %9.2f %8.2fx %8.2fx\n", k,
               on[k "/recording_on 1"], on[k "/recording_on 4"], off[k "/recording_off 1"], off[k "/recording_off 4"],
               on["floor_empty/" a " 1"], r1, on[k "/recording_on 1"] / r1, on[k "/recording_on 4"] / r4
      }
    }' "$work/on.txt" "$work/off.txt"
  echo
done

# The same measurement through Google Benchmark (64-bit only in Debian).
gbench=$(folder linux-x64)/bench/probe_bench
if [[ -x $gbench ]]; then
  echo "== linux-x64, Google Benchmark (per_event: seconds per event per thread)"
  OMBREL_OUTPUT=$work/gbench.trace "$gbench" --benchmark_min_time=0.2 2>/dev/null |
    grep -E "^(floor|Enter|Exit|Start|End)" || true
  rm -f "$work/gbench.trace"
  OMBREL_RECORD=0 "$gbench" --benchmark_min_time=0.2 --benchmark_filter=recording 2>/dev/null |
    grep -E "^(Enter|Exit|Start|End)" || true
  echo
fi

# Bytes per event in the trace of one run of the instrumented program.
density=$(folder host)/bench/trace_density
need "$density"
for preset in linux-x64 linux-x86; do
  program=$(realpath "$(folder "$preset")/threeworkers")
  need "$program"
  mkdir -p "$work/$preset"
  (cd "$work/$preset" && OMBREL_OUTPUT=run.trace "$program" > /dev/null)
  echo "== $preset: a run of threeworkers: $("$density" "$work/$preset/run.trace")"
  rm -rf "$work/$preset"
done
