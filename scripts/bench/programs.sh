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

# The peers beside ours, per worker: the median time over the plain build of
# the same compiler, ns per kept event (the time added over the worker's whole
# thread's events), bytes per event of the recording's files, events kept.
peer_table() {
  echo "== $preset: threeworkers beside the peers, median of $pairs alternating runs each ($(date -u +%F), $(nproc) cores)"
  printf "%-22s %-7s %12s %8s %10s %10s %12s\n" recorder worker "seconds" ratio "ns/event" "bytes/ev" "events"
  local row name variant base k events bytes p q e
  for row in "ombrel:probed:plain" "uftrace:uftrace:plain" "xray-fdr:xray:clang-plain"; do
    IFS=: read -r name variant base <<< "$row"
    if [[ $variant == xray && $preset == linux-x86 ]]; then
      printf "%-22s %s\n" "$name" "not measured (LLVM XRay records no 32-bit x86 program)"
      continue
    fi
    if [[ ! -s $work/$variant.txt ]]; then
      printf "%-22s %s\n" "$name" "not measured (not installed or not built)"
      continue
    fi
    # Event columns: ours from worker_events (thread events in 4-6, file bytes in 10),
    # the peers from thread_events.sh on the last line (4-6, bytes in 7).
    events=$(tail -n 1 "$work/$variant.txt" | cut -d' ' -f4-6)
    bytes=$(tail -n 1 "$work/$variant.txt" | cut -d' ' -f"$([[ $variant == probed ]] && echo 10 || echo 7)")
    for k in 1 2 3; do
      p=$(cut -d' ' -f$k "$work/$base.txt" | median)
      q=$(cut -d' ' -f$k "$work/$variant.txt" | median)
      e=$(echo "$events" | cut -d' ' -f$k)
      awk -v name="$name" -v k="$k" -v p="$p" -v q="$q" -v e="$e" -v events="$events" -v bytes="$bytes" 'BEGIN {
        split(events, all, " "); total = all[1] + all[2] + all[3]
        ratio = p > 0 ? sprintf("%.2fx", q / p) : "-"
        per = e > 0 ? (q < p ? "<0" : sprintf("%.1f", (q - p) * 1e9 / e)) : "-"
        density = total > 0 ? sprintf("%.2f", bytes / total) : "-"
        printf "%-22s %-7s %12.6f %8s %10s %10s %12d\n", name, "T" k, q, ratio, per, density, e
      }'
    done
  done
  echo "(ratio: over the plain build of the same compiler, threeworkers-plain for g++, a clang build for XRay;"
  echo " bytes/ev: the recording's file size (holes included) over the workers' events; XRay sees only the program's own functions, not its library calls)"
  echo
}

# The peers run in the same alternating series: uftrace on both targets, the
# i386 one Debian's uftrace:i386 unpacked beside the build (it cannot be
# installed beside the amd64 one), XRay on x86-64.
uftrace_i386=$(realpath -m "$(folder host)/../uftrace-i386")
peers=()
uftrace_record=()
peer_programs() {
  local bin
  bin=$(folder "$preset")
  peers=()
  cmake --build "$bin" --target bench_peers > "$work/peers-build.log" 2>&1 || {
    echo "run-benchmarks: note: the peers did not build (see below); they are left out" >&2
    tail -5 "$work/peers-build.log" >&2
    return
  }
  if [[ $preset == linux-x86 ]]; then
    scripts/install-deps.sh --bench "$uftrace_i386" || true
    uftrace_record=("$uftrace_i386/usr/bin/uftrace" record --libmcount-path="$uftrace_i386/usr/lib/i386-linux-gnu/uftrace")
    export UFTRACE=$uftrace_i386/usr/bin/uftrace
    if [[ -x $UFTRACE && -x $bin/peers/threeworkers-uftrace ]]; then peers+=(uftrace); fi
    return
  fi
  uftrace_record=(uftrace record)
  export UFTRACE=uftrace
  if command -v uftrace > /dev/null && [[ -x $bin/peers/threeworkers-uftrace ]]; then peers+=(uftrace); fi
  if command -v llvm-xray > /dev/null && [[ -x $bin/peers/threeworkers-xray ]]; then peers+=(clang-plain xray); fi
}

# Worker 1's time inside its timed frame as the compensated profile gives it:
# its routine's inclusive time less the calls out around the frame (the
# counter and frequency queries, the report line's insertions), from the
# folded stacks of the profile with each event's probe cost subtracted (or
# NS for every event).
compensated_worker1() {  # trace [NS] -> seconds
  "$ombrel_tool" export "$1" --format folded "--compensate${2:+=$2}" -o "$1.folded" > /dev/null
  awk '{ v = $NF; $NF = ""; n = split($0, f, ";")
         if (n < 2 || f[2] !~ /^Thread_no_1\(/) next
         if (n >= 3 && f[3] ~ /^(QueryPerformance|std::ostream|std::basic_ostream|std::endl|std::__ostream_insert)/) next
         s += v } END { printf "%.9f", s / 1e9 }' "$1.folded"
  rm -f "$1.folded"
}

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

# The shapes of known cost, plain and instrumented: per shape a line
# "name plain_s probed_s events compensated_s amid_s" in shapes.txt, amid_s
# compensated with the amid-work cost instead of the runtime's. Each shape's
# compensated time is its call's inclusive time, the call out from main
# that runs it: with --depth 2 nothing below is a frame of its own, so the
# frame's one folded line holds all of it, never cut at zero piecewise.
shapes_round() {
  "$shapes"_plain > "$work/shapes-plain.txt"
  OMBREL_OUTPUT=$work/shapes.trace "$shapes" > "$work/shapes-probed.txt"
  # What a probe costs amid longer work, this round: the in-place cost per
  # event of the fan-outs of 64 and 128 steps a leaf, where the work covers
  # the counter read (a round whose plain run was the slower gives 0.1 ns,
  # the least --compensate takes).
  awk 'FILENAME == ARGV[1] { plain[$1] = $2; next }
       $1 == "work_64" || $1 == "work_128" { c += ($2 - plain[$1]) * 1e9 / (2 * $3 + 2); n++ }
       END { c /= n; printf "%.2f\n", c < 0.1 ? 0.1 : c }' "$work/shapes-plain.txt" "$work/shapes-probed.txt" > "$work/amid-cost"
  "$ombrel_tool" export "$work/shapes.trace" --format folded --compensate --depth 2 -o "$work/shapes.folded" > /dev/null
  "$ombrel_tool" export "$work/shapes.trace" --format folded --compensate="$(cat "$work/amid-cost")" --depth 2 \
    -o "$work/shapes-amid.folded" > /dev/null
  awk 'FILENAME == ARGV[1] { plain[$1] = $2; next }
       FILENAME == ARGV[2] { probed[$1] = $2; events[$1] = 2 * $3 + 2; next }
       { v = $NF; $NF = ""; n = split($0, f, ";"); frame = f[n]; sub(/\(\) *$/, "", frame) }
       FILENAME == ARGV[3] { got[frame] += v / 1e9; next }
       { amid[frame] += v / 1e9 }
       END { for (s in plain)
               printf "%s %.9f %.9f %d %.9f %.9f\n", s, plain[s], probed[s], events[s], got["shape_" s], amid["shape_" s] }' \
    "$work/shapes-plain.txt" "$work/shapes-probed.txt" "$work/shapes.folded" "$work/shapes-amid.folded" >> "$work/shapes.txt"
  cat "$work/amid-cost" >> "$work/amid-costs.txt"
  "$ombrel_tool" info "$work/shapes.trace" |
    sed -n 's/^probe costs: *enter \([0-9.]*\) ns, exit \([0-9.]*\) ns, start \([0-9.]*\) ns, end \([0-9.]*\) ns.*/\1 \2 \3 \4/p' >> "$work/shapes-costs.txt"
  rm -f "$work/shapes.trace" "$work/shapes.folded" "$work/shapes-amid.folded"
}

# shape_column NAME COLUMN: that column of each round's line of the shape.
shape_column() { awk -v name="$1" -v c="$2" '$1 == name { print $c }' "$work/shapes.txt"; }

# Per shape: the plain and instrumented clocks, what the probes cost there
# per event (the clocks' difference over the events) beside what the runtime
# measured back to back, and the compensated time over the plain clock.
shapes_table() {
  local name plain probed events cost compensated
  echo "== $preset: bench/call_shapes, plain and instrumented, median of $pairs alternating runs"
  printf "%-12s %12s %12s %10s %12s %14s %8s\n" shape "plain s" "probed s" events "ns/event" "compensated s" "/plain"
  for name in recursion fan_out heavy_leaf call_outs work_0 work_4 work_8 work_16 work_32 work_64 work_128; do
    plain=$(shape_column "$name" 2 | median)
    probed=$(shape_column "$name" 3 | median)
    events=$(shape_column "$name" 4 | median)
    cost=$(compute 'printf "%.2f", (q - p) * 1e9 / e' p="$plain" q="$probed" e="$events")
    # The work_N shapes are one function in the profile: compensated together.
    if [[ $name == work_* ]]; then
      printf "%-12s %12.6f %12.6f %10d %12s %14s %8s\n" "$name" "$plain" "$probed" "$events" "$cost" - -
    else
      compensated=$(shape_column "$name" 5 | median)
      printf "%-12s %12.6f %12.6f %10d %12s %14.6f %8.3f\n" "$name" "$plain" "$probed" "$events" "$cost" "$compensated" \
        "$(compute 'print c / p' c="$compensated" p="$plain")"
    fi
  done
  read -r enter exit start end <<< "$(awk '{ e += $1; x += $2; s += $3; d += $4 }
    END { printf "%.2f %.2f %.2f %.2f", e / NR, x / NR, s / NR, d / NR }' "$work/shapes-costs.txt")"
  echo "(ns/event: the instrumented clock less the plain one over the events, what the probes cost in place; the runtime"
  echo " measured enter $enter ns, exit $exit ns, start $start ns and end $end ns back to back, which compensation subtracts;"
  echo " call_outs: a fan-out of calls to strlen, start and end probes; work_N: a fan-out of leaves of N dependent steps,"
  echo " whose work under a counter read's cost leaves the instrumented clock as it is)"
  echo
}

compensation_summary() {
  local cw cwmin cwmax ok=1 name figures=() m lo hi
  paste -d' ' "$work/plain.txt" "$work/probed.txt" | awk '{ print $14 / $1 }' > "$work/compensated-w1.txt"
  read -r cw cwmin cwmax <<< "$(spread < "$work/compensated-w1.txt")"
  format="%-10s compensation error, worker 1: compensated time inside its frame over the plain "
  format+="twin's own T1 Time, median %.3f of %d alternating runs (spread %.3f-%.3f; %s)\n"
  summary "$format" \
    "$preset" "$cw" "$pairs" "$cwmin" "$cwmax" "$(goal compensation "$cw")"
  for name in recursion fan_out heavy_leaf; do
    read -r m lo hi <<< "$(awk -v name="$name" '$1 == name { print $5 / $2 }' "$work/shapes.txt" | spread)"
    met compensation "$m" || ok=0
    figures+=("$m" "$lo" "$hi")
  done
  format="%-10s compensation error, call shapes: compensated inclusive time over the plain build's "
  format+="own clock, median of %d runs: deep recursion of tiny functions %.3f (%.3f-%.3f), fan-out "
  format+="of tiny leaves %.3f (%.3f-%.3f), one heavy leaf %.3f (%.3f-%.3f) (goal: each %s)\n"
  summary "$format" \
    "" "$pairs" "${figures[@]}" "median within 0.95-1.05: $([[ $ok == 1 ]] && echo met || echo not met)"
  # The other bound: every event at what a probe costs amid longer work.
  local amid
  amid=$(median < "$work/amid-costs.txt")
  figures=("$(paste -d' ' "$work/plain.txt" "$work/probed.txt" | awk '{ print $15 / $1 }' | median)")
  for name in recursion fan_out heavy_leaf; do
    figures+=("$(awk -v name="$name" '$1 == name { print $6 / $2 }' "$work/shapes.txt" | median)")
  done
  format="%-10s   compensated with what a probe costs amid longer work instead (%.2f ns per event, "
  format+="from the work_64 and work_128 leaves): worker 1 %.3f, deep recursion %.3f, fan-out %.3f, "
  format+="heavy leaf %.3f (medians)\n"
  summary "$format" "" "$amid" "${figures[@]}"
  if [[ $ok != 1 ]]; then
    # Per leaf call of the work_N fan-outs, plain and instrumented.
    per_leaf() { awk -v name="$1" -v c="$2" '$1 == name { print $c / ($4 - 2) * 2e9 }' "$work/shapes.txt" | median; }
    format="%-10s   what limits it: a leaf call with no work takes %.1f ns plain and %.1f ns "
    format+="instrumented, one of 32 dependent steps %.1f ns and %.1f ns: work shorter than the "
    format+="counter read's cost runs under it and leaves no time to subtract from\n"
    summary "$format" \
      "" "$(per_leaf work_0 2)" "$(per_leaf work_0 3)" "$(per_leaf work_32 2)" "$(per_leaf work_32 3)"
  fi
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
