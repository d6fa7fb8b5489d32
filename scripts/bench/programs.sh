# The program beside its plain twin: alternating runs, each in a fresh
# working folder (worker 2 writes its data file there), the trace of the
# probed run read for each worker's events and then deleted; in the same
# rounds worker 1's code alone, the shapes of known cost and the peers, so
# that every series meets the same moments of this machine. Then the
# compensation error: what a compensated profile says against the plain
# builds' own clocks.

report_times=$(folder host)/bench/report_times
worker_events=$(folder host)/bench/worker_events
need "$report_times"
need "$worker_events"
need "$ombrel_tool"

source "$(dirname "${BASH_SOURCE[0]}")/programs_peers.sh"
source "$(dirname "${BASH_SOURCE[0]}")/programs_compensation.sh"

# One run of a variant in the fresh folder $2: its report times, then (for
# recording variants, on the last run only, since the counts do not change)
# its events per worker and bytes.
run_variant() {
  local variant=$1 run=$2 last=$3 bin times
  bin=$(realpath "$(folder "$preset")")
  case $variant in
    plain) (cd "$run" && "$bin/threeworkers-plain" > "$run/out.txt") ;;
    probed) (cd "$run" && OMBREL_OUTPUT="$run/run.trace" "$bin/threeworkers" > "$run/out.txt") ;;
    uftrace)
      (cd "$run" && "${uftrace_record[@]}" -d "$run/uftrace.data" "$bin/peers/threeworkers-uftrace" > "$run/out.txt" 2> /dev/null) ;;
    clang-plain) (cd "$run" && "$bin/peers/threeworkers-clang-plain" > "$run/out.txt") ;;
    xray)
      (cd "$run" && XRAY_OPTIONS="patch_premain=false verbosity=0" "$bin/peers/threeworkers-xray" > "$run/out.txt" 2> /dev/null) ;;
  esac
  times=$("$report_times" < "$run/out.txt")
  case $variant in
    probed)
      echo "$times $("$worker_events" "$run/run.trace") $(stat -c %s "$run/run.trace")" \
        "$(compensated_worker1 "$run/run.trace") $(compensated_worker1 "$run/run.trace" "$(cat "$work/amid-cost")")" ;;
    uftrace)
      if [[ $last == 1 ]]; then echo "$times $(bench/peers/thread_events.sh uftrace "$run/uftrace.data")"; else echo "$times"; fi ;;
    xray)
      if [[ $last == 1 ]]; then
        echo "$times $(bench/peers/thread_events.sh xray "$run"/xray-log.* "$bin/peers/threeworkers-xray")"
      else
        echo "$times"
      fi ;;
    *) echo "$times" ;;
  esac
}

# A peer's recorder now and then fails a run (uftrace record exits 1): that
# run is made again, up to three tries, and said.
run_with_retries() {  # variant last
  local try run line
  for try in 1 2 3; do
    run=$(mktemp -d "$work/run.XXXXXX")
    if line=$(run_variant "$1" "$run" "$2"); then
      echo "$line" >> "$work/$1.txt"
      rm -rf "$run"
      return
    fi
    echo "run-benchmarks: note: a run of $1 failed (try $try of 3)" >&2
    rm -rf "$run"
  done
  echo "run-benchmarks: error: $1 failed three times in a row" >&2
  exit 1
}

# Worker 1's lines of the summary: its code alone (the goal's window) and
# in the program (one frame a run, too short to judge the goal on).
worker1_summary() {  # plain_s probed_s timed_events floor
  local p=$1 q=$2 f=$3 floor=$4 ap aq alone cost pmin pmax qmin qmax apmin apmax aqmin aqmax
  ap=$(median < "$work/alone-plain.txt")
  aq=$(median < "$work/alone-probed.txt")
  read -r apmin apmax <<< "$(range < "$work/alone-plain.txt")"
  read -r aqmin aqmax <<< "$(range < "$work/alone-probed.txt")"
  read -r pmin pmax <<< "$(cut -d' ' -f1 "$work/plain.txt" | range)"
  read -r qmin qmax <<< "$(cut -d' ' -f1 "$work/probed.txt" | range)"
  # The program times one 2-3 ms frame a run, which swings by half between
  # runs; worker 1's code alone repeats it 30 times a run, a window long
  # enough to measure, and is what the goal is judged on.
  cost=$(compute 'print (q - p) * 1e9 / f' p="$p" q="$q" f="$f")
  alone=$(compute 'print (aq - ap) * 1e9 / f' ap="$ap" aq="$aq" f="$f")
  format="%-10s worker 1's code, 30 repetitions a run (about %.0f ms), median of %d alternating "
  format+="runs: %.2fx its plain time (%s); %.2f ns per event = %.2fx the recorder floor of %.2f ns "
  format+="(%s); a repetition took plain %.6f-%.6f s, probed %.6f-%.6f s\n"
  summary "$format" \
    "$preset" "$(compute 'print 30 * ap * 1e3' ap="$ap")" "$pairs" "$(compute 'print aq / ap' ap="$ap" aq="$aq")" \
    "$(goal worker1_ratio "$(compute 'print aq / ap' ap="$ap" aq="$aq")")" "$alone" "$(compute 'print a / f' a="$alone" f="$floor")" \
    "$floor" "$(goal worker1_floor "$(compute 'print a / f' a="$alone" f="$floor")")" "$apmin" "$apmax" "$aqmin" "$aqmax"
  local judged="a window too short to judge the goal on"
  [[ $(compute 'print (c / f < 1)' c="$cost" f="$floor") == 1 ]] && judged="below its floor: noise, not counted as met"
  format="%-10s worker 1 in the program, one frame a run: %.2fx its plain time, %.2f ns per event = "
  format+="%.2fx the floor (%s); the runs spread: plain %.6f-%.6f s, probed %.6f-%.6f s\n"
  summary "$format" \
    "" "$(compute 'print q / p' p="$p" q="$q")" "$cost" "$(compute 'print c / f' c="$cost" f="$floor")" "$judged" "$pmin" "$pmax" "$qmin" "$qmax"
  if misses worker1_ratio "$(compute 'print aq / ap' ap="$ap" aq="$aq")"; then
    # Every timed event at the cost of the recorder floor.
    format="%-10s   what limits it: a recorder at the floor (%.2f ns per event, most of it the "
    format+="counter read) would take it to %.2fx\n"
    summary "$format" \
      "" "$floor" "$(compute 'print 1 + f * floor * 1e-9 / ap' f="$f" floor="$floor" ap="$ap")"
  fi
}

for preset in linux-x64 linux-x86; do
  need "$(folder "$preset")/threeworkers-plain"
  need "$(folder "$preset")/threeworkers"
  variants=(plain probed)
  peer_programs
  variants+=("${peers[@]}")
  for variant in plain probed uftrace clang-plain xray; do : > "$work/$variant.txt"; done
  # Worker 1's code alone (bench/sort_alone.cpp: its workload on one thread,
  # nothing beside it), instrumented and plain, 30 timed repetitions a process.
  alone=$(folder "$preset")/bench/sort_alone
  need "$alone"
  need "$alone"_plain
  : > "$work/alone-plain.txt"
  : > "$work/alone-probed.txt"
  shapes=$(folder "$preset")/bench/call_shapes
  need "$shapes"
  need "$shapes"_plain
  : > "$work/shapes.txt"
  : > "$work/shapes-costs.txt"
  : > "$work/amid-costs.txt"
  for ((i = 0; i < pairs; i++)); do
    # The mean repetition of a 30-repetition run: a window of about 75 ms,
    # where one 2-3 ms frame swings by half between runs.
    "$alone"_plain 30 | cut -d' ' -f4 >> "$work/alone-plain.txt"
    OMBREL_OUTPUT=$work/alone.trace "$alone" 30 | cut -d' ' -f4 >> "$work/alone-probed.txt"
    rm -f "$work/alone.trace"
    shapes_round
    for variant in "${variants[@]}"; do run_with_retries "$variant" $((i == pairs - 1)); done
  done
  floor=$(recorder_floor "$preset")
  echo "== $preset: threeworkers over threeworkers-plain, median of $pairs alternating runs each"
  printf "%-7s %12s %12s %8s %10s %10s %12s %10s\n" worker "plain s" "probed s" ratio "events" "timed ev" "ns/event" "/recorder"
  for k in 1 2 3; do
    p=$(cut -d' ' -f$k "$work/plain.txt" | median)
    q=$(cut -d' ' -f$k "$work/probed.txt" | median)
    e=$(cut -d' ' -f$((k + 3)) "$work/probed.txt" | median)
    f=$(cut -d' ' -f$((k + 6)) "$work/probed.txt" | median)
    # The printed time covers only the timed frame, so its events are the
    # ones the difference is spread over.
    awk -v k="$k" -v p="$p" -v q="$q" -v e="$e" -v f="$f" -v floor="$floor" 'BEGIN {
      ratio = p > 0 ? sprintf("%.2fx", q / p) : "-"
      if (f > 0) { cost = (q - p) * 1e9 / f; per = sprintf("%.2f", cost); rel = sprintf("%.2fx", cost / floor) }
      else { per = "-"; rel = "-" }
      printf "%-7s %12.6f %12.6f %8s %10d %10d %12s %10s\n", "T" k, p, q, ratio, e, f, per, rel
    }'
    if [[ $k == 1 ]]; then
      worker1_summary "$p" "$q" "$f" "$floor"
      compensation_summary
    fi
  done
  echo "(events: the worker thread's whole trace; timed ev: those between its two counter reads, which ns/event divides by; recorder floor $floor ns)"
  echo
  shapes_table
  peer_table
done
