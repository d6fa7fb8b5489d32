#!/usr/bin/env bash
# The main job: runs the instrumented program with recording on in a scratch
# folder under build/ (never in the source tree), then shows the top of its
# profile per thread and writes the exports beside the trace.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
program="${OMBREL_MAIN_PROGRAM:-$top/build/linux-x86/threeworkers}"
ombrel="${OMBREL_MAIN_TOOL:-$top/build/host/tools/ombrel/ombrel}"
scratch="${OMBREL_MAIN_SCRATCH:-$top/build/run/linux-x86}"
trace="$scratch/threeworkers.trace"
exports="$scratch/profile"
mkdir -p "$scratch" "$exports"
cd "$scratch"
rm -f "$trace"
status=0
OMBREL_OUTPUT="$trace" "$program" || status=$?
echo
echo "exit status: $status"
echo "data file:   $scratch/DoWork_with_Files.bin ($(stat -c %s DoWork_with_Files.bin 2>/dev/null || echo 0) bytes)"
if [[ ! -s "$trace" ]]; then
  echo "no trace was recorded at $trace" >&2
  exit "$status"
fi

echo
echo "== profile (ombrel report $trace --top 6 --tree-depth 0 --no-all-threads)"
"$ombrel" report "$trace" --top 6 --tree-depth 0 --no-all-threads

echo
echo "== exports"
for format in svg folded callgrind pprof; do
  case $format in
    svg) file="$exports/flame.svg" ;;
    folded) file="$exports/stacks.folded" ;;
    callgrind) file="$exports/callgrind.out" ;;
    pprof) file="$exports/profile.pb.gz" ;;
  esac
  "$ombrel" export "$trace" --format "$format" -o "$file" | sed 's/^/  /'
done
# The whole run holds millions of calls out; slices of 10 us and longer
# keep the timeline small enough for a browser.
"$ombrel" export "$trace" --format chrome --min-duration 10us -o "$exports/timeline.json" | sed 's/^/  /'
echo
echo "trace:       $trace ($(stat -c %s "$trace") bytes)"
echo "full report: $ombrel report $trace"
exit "$status"
