# Instructions per event under callgrind, which counts instructions rather
# than time and so gives the same figure on a busy machine: two runs of one
# case with N and 2N calls on one thread; the difference over N is what one
# call of the probe costs, the loop that calls it included (as for the floor).

instructions() {  # preset case on|off -> instructions per call
  local bench n record=1 total=()
  bench=$(folder "$1")/bench/probe_bench_plain
  [[ $3 == off ]] && record=0
  for n in 100000 200000; do
    total+=("$(OMBREL_RECORD=$record OMBREL_OUTPUT=$work/callgrind.trace \
      valgrind --tool=callgrind --callgrind-out-file=/dev/null "$bench" --once "$2" "$n" 2>&1 |
      awk '/Collected :/ { print $NF }')")
    rm -f "$work/callgrind.trace"
  done
  compute 'printf "%.1f", (b - a) / 100000' a="${total[0]}" b="${total[1]}"
}

if command -v valgrind > /dev/null; then
  for preset in linux-x64 linux-x86; do
    echo "== $preset: instructions per event (callgrind), the calling loop included"
    printf "%-34s %10s %10s\n" probe "on" "off"
    floor=$(instructions "$preset" floor_recorder/1 on)
    empty=$(instructions "$preset" floor_empty/1 on)
    printf "%-34s %10s %10s\n" "floor_recorder/1" "$floor" "-" "floor_empty/1" "$empty" "-"
    : > "$work/instructions-$preset"
    for kind in $probe_kinds; do
      k=${kind%%:*}
      on=$(instructions "$preset" "$k" on)
      off=$(instructions "$preset" "$k" off)
      printf "%-34s %10s %10s\n" "$k" "$on" "$off"
      echo "$on $off $k" >> "$work/instructions-$preset"
    done
    # The handler probe is a slow path by design: not in the figures.
    read -r mean_on most_on mean_off most_off <<< "$(awk -v handler="$handler_probe" '$3 != handler {
        n++; on += $1; off += $2; if ($1 > max_on) max_on = $1; if ($2 > max_off) max_off = $2 }
      END { printf "%.1f %.1f %.1f %.1f\n", on / n, max_on, off / n, max_off }' "$work/instructions-$preset")"
    summary "%-10s instructions per event: %.1f recording on (most %.1f; %s), %.1f off (most %.1f; %s); recorder floor %.1f\n" \
      "$preset" "$mean_on" "$most_on" "$(goal instructions_on "$most_on")" "$mean_off" "$most_off" "$(goal instructions_off "$most_off")" "$floor"
    if misses instructions_on "$most_on" || misses instructions_off "$most_off"; then
      off_note=
      ! misses instructions_off "$most_off" || off_note="; recording off, a position-independent i386 library finds its own address first"
      format="%-10s   what limits it: the fast path takes %.1f instructions beyond the floor, spent on "
      format+="the guarantees the floor lacks (nested signal events, ids, time window, chunk limit: "
      format+="docs/benchmarks.md, the probe's cost)%s\n"
      summary "$format" \
        "" "$(compute 'print a - b' a="$most_on" b="$floor")" "$off_note"
    fi
    echo
  done
fi

# The same measurement through Google Benchmark (64-bit only in Debian).
gbench=$(folder linux-x64)/bench/probe_bench
if [[ -x $gbench ]]; then
  echo "== linux-x64, Google Benchmark (per_event: seconds per event per thread)"
  OMBREL_OUTPUT=$work/gbench.trace "$gbench" --benchmark_min_time=0.2 2> /dev/null |
    grep -E "^(floor|Enter|Exit|Start|End)" || true
  rm -f "$work/gbench.trace"
  OMBREL_RECORD=0 "$gbench" --benchmark_min_time=0.2 --benchmark_filter=recording 2> /dev/null |
    grep -E "^(Enter|Exit|Start|End)" || true
  echo
fi
