# The compensation error (sourced by programs.sh): what a compensated
# profile says against the plain builds' own clocks, for worker 1 and for
# the call shapes of bench/call_shapes, with the runtime's back-to-back probe
# costs and, the other bound, with what a probe costs amid longer work.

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
