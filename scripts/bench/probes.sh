# Every probe with recording on and off, one thread, four and eight, beside
# the two floors (an empty probe of the same shape, and the least a
# timestamped recorder can do), on both Linux targets.

# The table of one preset from the benchmark's runs: per probe, ns per event
# on and off at 1, 4, 8 threads, the floors, and the ratio to the recorder
# floor; the last line "means q1 q4 q8" over the probes but the handler's.
probe_table() {  # on.txt off.txt
  awk -v probe_kinds="$probe_kinds" -v handler="$handler_probe" '
    FILENAME == ARGV[1] { on[$1 " " $2] = $3; next }
    { off[$1 " " $2] = $3 }
    END {
      printf "%-34s %7s %7s %7s %7s %7s %7s %8s %8s %8s %8s\n", "probe", "on 1t", "on 4t", "on 8t",
             "off 1t", "off 4t", "empty", "recorder", "/rec 1t", "/rec 4t", "/rec 8t"
      n = split(probe_kinds, kinds, " ")
      for (i = 1; i <= n; i++) {
        split(kinds[i], part, ":")
        k = part[1]; a = part[2]
        r1 = on["floor_recorder/" a " 1"]; r4 = on["floor_recorder/" a " 4"]; r8 = on["floor_recorder/" a " 8"]
        q1 = on[k "/recording_on 1"] / r1; q4 = on[k "/recording_on 4"] / r4; q8 = on[k "/recording_on 8"] / r8
        if (k != handler) { s1 += q1; s4 += q4; s8 += q8; m++ }
        printf "%-34s %7.2f %7.2f %7.2f %7.2f %7.2f %7.2f %8.2f %7.2fx %7.2fx %7.2fx\n", k,
               on[k "/recording_on 1"], on[k "/recording_on 4"], on[k "/recording_on 8"],
               off[k "/recording_off 1"], off[k "/recording_off 4"], on["floor_empty/" a " 1"], r1, q1, q4, q8
      }
      printf "means %.4f %.4f %.4f\n", s1 / m, s4 / m, s8 / m
    }' "$1" "$2"
}

# field FILE NAME THREADS COLUMN: one figure of a benchmark's output.
field() { awk -v name="$2" -v t="$3" -v c="$4" '$1 == name && $2 == t { print $c }' "$1"; }

for preset in linux-x64 linux-x86; do
  bench=$(folder "$preset")/bench/probe_bench_plain
  need "$bench"
  # How fast chunks can be made here at all, in the folder the traces go to,
  # alone and while eight threads store into memory: what the recording
  # threads' demand for chunks is held against.
  supply_bench=$(folder "$preset")/bench/chunk_supply
  need "$supply_bench"
  "$supply_bench" "$work" 256 > "$work/chunk-supply-$preset"
  "$supply_bench" "$work" 256 8388608 8 > "$work/chunk-supply-busy-$preset"
  # Recording on writes a real trace; it goes to a temporary folder.
  on=$work/on-$preset.txt
  OMBREL_OUTPUT=$work/bench.trace "$bench" "$calls" > "$on"
  rm -f "$work/bench.trace"
  OMBREL_RECORD=0 "$bench" "$calls" > "$work/off.txt"
  field "$on" floor_recorder/1 1 3 > "$work/floor-$preset"
  echo "== $preset: ns per event, best of 5 runs of $calls calls per thread"
  probe_table "$on" "$work/off.txt" > "$work/table.txt"
  grep -v '^means ' "$work/table.txt"
  read -r _ q1 q4 q8 <<< "$(grep '^means ' "$work/table.txt")"
  format="%-10s probes against the recorder floor, mean of the six but the handler probe: %.2fx at "
  format+="1 thread (%s), %.2fx at 4 (%s), %.2fx at 8 (%s)\n"
  summary "$format" \
    "$preset" "$q1" "$(goal probes_1t "$q1")" "$q4" "$(goal probes_4t "$q4")" "$q8" "$(goal probes_8t "$q8")"
  spread_of() { echo "$(field "$on" "$1" "$2" 3)-$(field "$on" "$1" "$2" 4)"; }
  format="%-10s   the spread of the best of 5 runs: the one-word floor %s ns at 1 thread, %s at 4, "
  format+="%s at 8; Enter_Function %s, %s, %s\n"
  summary "$format" "" \
    "$(spread_of floor_recorder/1 1)" "$(spread_of floor_recorder/1 4)" "$(spread_of floor_recorder/1 8)" \
    "$(spread_of Enter_Function/recording_on 1)" "$(spread_of Enter_Function/recording_on 4)" "$(spread_of Enter_Function/recording_on 8)"
  if misses probes_4t "$q4" || misses probes_8t "$q8"; then
    e4=$(field "$on" Enter_Function/recording_on 4 3)
    e8=$(field "$on" Enter_Function/recording_on 8 3)
    format="%-10s   what limits it: a run of N threads lasts as long as its slowest thread, and their "
    format+="starts and ends fall inside it; the threads' own rates, from their traces, are below; 4 "
    format+="bytes of fresh chunk per event: %.1f GB/s at 4 threads, %.1f at 8 (Enter_Function)\n"
    summary "$format" \
      "" "$(compute 'print 16 / e' e="$e4")" "$(compute 'print 32 / e' e="$e8")"
    made() { awk -v n="$2" '$2 == n { print $'"$3"' }' "$1"; }
    format="%-10s   at 1.3x the floor 4 threads would fill %.1f GB/s, 8 threads %.1f; this machine "
    format+="makes chunks at %.1f GB/s with 1 preparer, %.1f with 2, %.1f with 4 (chunk_supply, no "
    format+="recording; %.1f us per page writing zeros with 1), and at %.1f, %.1f, %.1f while 8 "
    format+="threads store into memory\n"
    summary "$format" "" \
      "$(compute 'print 16 / (1.3 * f)' f="$(field "$on" floor_recorder/1 4 3)")" \
      "$(compute 'print 32 / (1.3 * f)' f="$(field "$on" floor_recorder/1 8 3)")" \
      "$(made "$work/chunk-supply-$preset" 1 4)" "$(made "$work/chunk-supply-$preset" 2 4)" "$(made "$work/chunk-supply-$preset" 4 4)" \
      "$(made "$work/chunk-supply-$preset" 1 6)" \
      "$(made "$work/chunk-supply-busy-$preset" 1 4)" "$(made "$work/chunk-supply-busy-$preset" 2 4)" "$(made "$work/chunk-supply-busy-$preset" 4 4)"
  fi
  echo
done
