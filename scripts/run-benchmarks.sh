#!/usr/bin/env bash
# The benchmark (`make bench`), section by section (scripts/bench/NAME.sh,
# run in the order below, in this shell, sharing its work folder):
#   probes         every probe with recording on and off, 1, 4 and 8 threads,
#                  beside an empty probe and the least a timestamped recorder can do
#   filtered_out   a probe of a function the name filter leaves out, beside recording off
#   chunk_makers   who made the chunks: the helpers ahead, or the recording threads
#   short_threads  2,000 short threads, recording on and off
#   instructions   instructions per event under callgrind; Google Benchmark's figures
#   density        bytes per event of a recorded run of threeworkers
#   programs       threeworkers beside its plain twin per worker, worker 1's code
#                  alone, the call shapes, the peers (uftrace on both targets, XRay
#                  on x86-64), and the compensation error against the plain clocks
#   windows        threeworkers.exe under Wine beside its plain twin
#   report_builder the report builder's events per second, the commands' times
# (programs_peers.sh and programs_compensation.sh are parts of programs.sh.)
# Ends with a summary against the goals of scripts/bench/goals.txt, where a
# figure below its own floor is called noise, never met.
#
# BENCH_CALLS: calls per thread and run; BENCH_PAIRS: runs of each program
# in the comparison; BENCH_SECTIONS: the sections to run (all by default);
# BENCH_BUILD_<preset>: another build folder for a preset.
set -Eeuo pipefail
# A step that fails stops the run; say which, rather than end without a word.
trap 'echo "run-benchmarks: error: ${BASH_SOURCE[0]}:$LINENO: \"$BASH_COMMAND\" failed (status $?)" >&2' ERR
cd "$(dirname "$0")/.."

sections=(probes filtered_out chunk_makers short_threads instructions density programs windows report_builder)
if [[ -n ${BENCH_SECTIONS:-} ]]; then
  read -r -a sections <<< "${BENCH_SECTIONS//,/ }"
fi
for section in "${sections[@]}"; do
  if [[ ! -f scripts/bench/$section.sh ]]; then
    echo "run-benchmarks: error: section '$section': no scripts/bench/$section.sh" >&2
    exit 2
  fi
done

calls=${BENCH_CALLS:-2000000}
pairs=${BENCH_PAIRS:-11}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
: > "$work/summary"

source scripts/bench/lib.sh
check_goals scripts/bench/*.sh
for section in "${sections[@]}"; do
  source "scripts/bench/$section.sh"
done

echo "== summary"
cat "$work/summary"
