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
# The whole run holds millions of calls out: the export keeps the longest
# slices within the number a browser opens and notes what it left out.
echo "  timeline.json: at most 1,000,000 slices, the shortest left out (export --max-events)"
"$ombrel" export "$trace" --format chrome -o "$exports/timeline.json" 2>&1 | sed 's/^/  /'
echo
echo "trace:       $trace ($(stat -c %s "$trace") bytes)"
echo "full report: $ombrel report $trace"

# The 32-bit Windows program with its probes, recording through
# Ombrel110.dll under Wine with the build's own prefix; standard output comes
# in text mode, "\r\n" per line. The trace is named relative to the working
# folder, which Wine sees as Z:\ plus the host path.
windows_build="${OMBREL_MAIN_WINDOWS_BUILD:-$top/build/windows-x86}"
if [[ -x "$windows_build/threeworkers.exe" && -f "$windows_build/Ombrel110.dll" ]] && command -v wine >/dev/null; then
  windows_scratch="$top/build/run/windows-x86"
  windows_trace="$windows_scratch/threeworkers.trace"
  mkdir -p "$windows_scratch"
  rm -f "$windows_trace"
  echo
  echo "== windows-x86: wine $windows_build/threeworkers.exe"
  windows_status=0
  (cd "$windows_scratch" &&
    OMBREL_OUTPUT=threeworkers.trace WINEPREFIX="$windows_build/wine-prefix" WINEDEBUG=-all WINEDLLOVERRIDES=winedbg.exe=d \
      wine "$windows_build/threeworkers.exe" </dev/null | tr -d '\r') || windows_status=$?
  echo
  echo "exit status: $windows_status"
  echo "data file:   $windows_scratch/DoWork_with_Files.bin ($(stat -c %s "$windows_scratch/DoWork_with_Files.bin" 2>/dev/null || echo 0) bytes)"
  if [[ -s "$windows_trace" ]]; then
    echo
    echo "== windows-x86 profile (ombrel report $windows_trace --top 6 --tree-depth 0 --no-all-threads)"
    "$ombrel" report "$windows_trace" --top 6 --tree-depth 0 --no-all-threads
    echo "trace:       $windows_trace ($(stat -c %s "$windows_trace") bytes)"
  else
    echo "no trace was recorded at $windows_trace" >&2
    [[ $windows_status -ne 0 ]] || windows_status=1
  fi
  [[ $status -ne 0 ]] || status=$windows_status
fi
exit "$status"
