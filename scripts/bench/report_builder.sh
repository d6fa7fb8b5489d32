# The report builder: reader and builder together on a recorded run of the
# 32-bit program (what 'make run' profiles), and each half alone; then the
# whole commands on the same trace, wall-clock, best of three.

profile_bench=$(folder host)/bench/profile_bench
density=$(folder host)/bench/trace_density
need "$profile_bench"
need "$density"
need "$ombrel_tool"

# M events per second from Google Benchmark's items_per_second ("12.3M/s").
millions() {
  awk -v r="$1" 'BEGIN {
    m = 1; sub(/\/s$/, "", r)
    if (r ~ /G$/) m = 1000; else if (r ~ /k$/) m = 0.001; else if (r !~ /M$/) m = 0.000001
    sub(/[kMG]$/, "", r); print r * m }'
}

# Seconds of the fastest of three runs of a command.
best_of_three() {
  local best="" i start end t
  for i in 1 2 3; do
    start=$(date +%s.%N)
    "$@" > /dev/null 2>&1
    end=$(date +%s.%N)
    t=$(compute 'printf "%.4f", b - a' a="$start" b="$end")
    if [[ -z $best ]] || awk -v t="$t" -v b="$best" 'BEGIN { exit !(t < b) }'; then best=$t; fi
  done
  echo "$best"
}

program=$(realpath "$(folder linux-x86)/threeworkers")
mkdir -p "$work/profile"
(cd "$work/profile" && OMBREL_OUTPUT=run.trace "$program" > /dev/null)
echo "== host: turning a trace into a profile ($("$density" "$work/profile/run.trace" | cut -d, -f1))"
OMBREL_BENCH_TRACE=$work/profile/run.trace "$profile_bench" --benchmark_min_time=0.5 2> /dev/null |
  awk '/^BM_/ {
    rate = "-"
    for (i = 1; i <= NF; i++) if ($i ~ /^items_per_second=/) { sub(/^items_per_second=/, "", $i); rate = $i }
    printf "%-34s %12s %10s events/s per core\n", $1, $2 " " $3, rate
  }' | tee "$work/profile.txt"
rate_of() { millions "$(awk -v pattern="$1" '$1 ~ pattern { print $4 }' "$work/profile.txt" | tail -n 1)"; }
both=$(rate_of 'ReadAndBuildRecordedTrace$')
four=$(rate_of OnFourThreads)
reader=$(rate_of BM_ReadRecorded)
builder=$(rate_of BM_BuildRecorded)
handover=$(rate_of BM_EventHandover)
summary "%-10s reader and builder on a recorded run: %.1f M events/s per core (%s); reader alone %.1f, builder alone %.1f\n" \
  host "$both" "$(goal report_builder "$both")" "$reader" "$builder"
if misses report_builder "$both"; then
  summary "%-10s   what limits it: the builder, %.1f ns of the %.1f ns per event, on one thread\n" \
    "" "$(compute 'print 1000 / b' b="$builder")" "$(compute 'print 1000 / b' b="$both")"
fi
format="%-10s reader and builder on four threads, built in parts: %.1f M events/s (%.1fx one "
format+="thread); handing an event to another core, which parts avoid: %.1f ns (decoding it: %.1f "
format+="ns)\n"
summary "$format" \
  host "$four" "$(compute 'print (b > 0 ? f / b : 0)' f="$four" b="$both")" \
  "$(compute 'print (h > 0 ? 1000 / h : 0)' h="$handover")" "$(compute 'print 1000 / r' r="$reader")"

events=$("$density" "$work/profile/run.trace" | awk '{ print $2 }')
report1_s=$(best_of_three "$ombrel_tool" report "$work/profile/run.trace" --jobs 1)
# Every slice, as the goal of events per second was set for (by default
# the export keeps the longest million).
chrome_s=$(best_of_three "$ombrel_tool" export "$work/profile/run.trace" --format chrome --max-events 0 -o "$work/profile/timeline.json")
echo "ombrel report --jobs 1: ${report1_s} s; ombrel export --format chrome: ${chrome_s} s ($events events, $(nproc) cores)"
report4_s=$(best_of_three "$ombrel_tool" report "$work/profile/run.trace" --jobs 4)
report_s=$(best_of_three "$ombrel_tool" report "$work/profile/run.trace")
echo "ombrel report --jobs 4: ${report4_s} s; by default (every core): ${report_s} s"
# What bounds the parts: a segment is at least one chunk, and the report's
# fixed cost (symbols, output) is that of a trace of a few thousand events.
chunks=$("$ombrel_tool" info "$work/profile/run.trace" | awk '/^chunks:/ { print $2 }')
small_s=$(best_of_three "$ombrel_tool" report tests/profile/fixtures/threeworkers-cut-short.trace --jobs 1)
chrome_rate=$(compute 'print e / c / 1e6' e="$events" c="$chrome_s")
format="%-10s ombrel report on the whole trace: %.3f s on one thread, %.3f s with --jobs 4, %.3f "
format+="s on every core (%s); export --format chrome: %.1f M events/s (%s)\n"
summary "$format" \
  host "$report1_s" "$report4_s" "$report_s" "$(goal report_seconds "$report4_s")" "$chrome_rate" "$(goal chrome_rate "$chrome_rate")"
if misses report_seconds "$report4_s"; then
  format="%-10s   what limits the report: parts are whole chunks (%d chunks for %d events: about "
  format+="%.0f k events per chunk, each part on one core) and a fixed %.3f s (the report of a trace "
  format+="of a few thousand events)\n"
  summary "$format" \
    "" "$chunks" "$events" "$(compute 'print e / k / 1000' e="$events" k="$chunks")" "$small_s"
fi
if misses chrome_rate "$chrome_rate"; then
  bytes=$(du -b "$work/profile/timeline.json" | cut -f1)
  format="%-10s   what limits the chrome export: %.0f MB written (%.0f bytes per event) and the one "
  format+="building thread (slices in event order)\n"
  summary "$format" \
    "" "$(compute 'print b / 1e6' b="$bytes")" "$(compute 'print b / e' b="$bytes" e="$events")"
fi
rm -rf "$work/profile"
echo
