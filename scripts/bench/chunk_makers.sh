# Who made the chunks: the helpers ahead of time, or a recording thread
# itself because none was ready (which costs that thread the time to make
# one, inside whatever it was doing). One process per thread count, so each
# trace's supply record counts one count's chunks; the first chunks are made
# before main, so a count of 0 is what the goal asks.

# Each measured thread's own rate, from its trace: its span between its first
# and its last event over its events (a thread of another count or the warm-up
# left out): "median fastest slowest" in ns per event.
rates() {  # trace calls
  "$ombrel_tool" info "$1" | awk -v calls="$2" '$1 ~ /^[0-9]+$/ && $1 > 0 && NF >= 8 {
    events = $3; gsub(",", "", events); if (events != calls) next
    unit = $8; scale = unit == "s" ? 1e9 : unit == "ms" ? 1e6 : unit == "us" ? 1e3 : 1
    print $7 * scale / events }' |
    sort -g | awk '{ r[n++] = $1 } END { if (n) printf "%.2f %.2f %.2f\n", r[int((n - 1) / 2)], r[0], r[n - 1] }'
}

for preset in linux-x64 linux-x86; do
  bench=$(folder "$preset")/bench/probe_bench_plain
  floor_of() { awk -v t="$1" '$1 == "floor_recorder/1" && $2 == t { print $3 }' "$work/on-$preset.txt"; }
  echo "== $preset: who made the chunks, Enter_Function, $calls calls per thread, 5 rounds each"
  printf "%-8s %10s %10s %10s %8s\n" threads "ns/event" "by helper" "by thread" helpers
  for threads in 1 4 8; do
    ns=$(OMBREL_OUTPUT=$work/supply.trace "$bench" "$calls" Enter_Function "$threads" | awk '{ print $3 }')
    read -r by_helper by_thread helpers <<< "$(supply "$work/supply.trace")"
    read -r rate_median rate_fastest rate_slowest <<< "$(rates "$work/supply.trace" "$calls")"
    rm -f "$work/supply.trace"
    printf "%-8s %10s %10s %10s %8s\n" "$threads" "$ns" "$by_helper" "$by_thread" "$helpers"
    [[ $threads != 1 ]] || continue
    if [[ -n $rate_median && -s $work/on-$preset.txt ]]; then
      floor=$(floor_of "$threads")
      below=$(compute 'if (m / f < 1) printf " (the median below its floor: noise, not counted as met)"' m="$rate_median" f="$floor")
      format="%-10s the recording threads' own rates at %d threads (events over span, thread by thread, "
      format+="all 5 rounds): median %.1f ns per event, fastest %.1f, slowest %.1f: %.2fx, %.2fx and "
      format+="%.2fx the floor at %d threads%s\n"
      summary "$format" \
        "$preset" "$threads" "$rate_median" "$rate_fastest" "$rate_slowest" "$(compute 'print m / f' m="$rate_median" f="$floor")" \
        "$(compute 'print m / f' m="$rate_fastest" f="$floor")" "$(compute 'print m / f' m="$rate_slowest" f="$floor")" "$threads" "$below"
    fi
    summary "%-10s chunks made by the recording threads themselves at %d threads: %d of %d (%s)\n" \
      "$preset" "$threads" "$by_thread" "$((by_helper + by_thread))" "$(goal thread_chunks "$by_thread")"
    if [[ $by_thread != 0 && -s $work/chunk-supply-$preset ]]; then
      k=$((helpers > 2 ? 4 : helpers))
      made() { awk -v n="$2" '$2 == n { print $4 }' "$1"; }
      format="%-10s   what limits it: %d threads at %.1f ns per event fill %.1f GB/s of chunks, more "
      format+="than %d helpers prepare; chunks are made here at %.1f GB/s by 1 preparer and %.1f by %d "
      format+="alone, %.1f and %.1f while 8 threads store into memory (chunk_supply)\n"
      summary "$format" \
        "" "$threads" "$ns" "$(compute 'print t * 4 / ns' t="$threads" ns="$ns")" "$helpers" \
        "$(made "$work/chunk-supply-$preset" 1)" "$(made "$work/chunk-supply-$preset" "$k")" "$k" \
        "$(made "$work/chunk-supply-busy-$preset" 1)" "$(made "$work/chunk-supply-busy-$preset" "$k")"
    fi
  done
  echo
done
