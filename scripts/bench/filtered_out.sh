# A filtered-out function's probes: what a probe of a function the name
# filter leaves out costs, beside what it costs with recording off, per probe
# kind on one thread: the probe benchmark with OMBREL_RECORD=0 and with
# OMBREL_INCLUDE naming no function, five alternating runs each, the best
# kept (docs/recording.md, filters and control).

for preset in linux-x64 linux-x86; do
  bench=$(folder "$preset")/bench/probe_bench_plain
  need "$bench"
  : > "$work/filter-off.txt"
  : > "$work/filter-out.txt"
  for ((i = 0; i < 5; i++)); do
    OMBREL_RECORD=0 "$bench" "$calls" >> "$work/filter-off.txt"
    OMBREL_OUTPUT=$work/filtered.trace OMBREL_INCLUDE=ombrel_bench_names_no_function "$bench" "$calls" >> "$work/filter-out.txt"
    rm -f "$work/filtered.trace"
  done
  echo "== $preset: a filtered-out function's probe against recording off, ns per call, best of 5 alternating runs, 1 thread"
  # "probe off left-out ratio", the handler block's probe (always the slow
  # path, filtered or not) shown apart and not in the worst ratio.
  awk -v handler="$handler_probe" '
    $2 != 1 { next }
    FILENAME ~ /filter-off/ && $1 ~ /\/recording_off$/ { k = $1; sub(/\/recording_off$/, "", k); if (!(k in off) || $3 < off[k]) off[k] = $3 }
    FILENAME ~ /filter-out/ && $1 ~ /\/recording_on$/ { k = $1; sub(/\/recording_on$/, "", k); if (!(k in out)) order[++n] = k; if (!(k in out) || $3 < out[k]) out[k] = $3 }
    END {
      for (i = 1; i <= n; i++) {
        k = order[i]
        printf "%s %.2f %.2f %s\n", k, off[k], out[k], (k == handler ? "-" : sprintf("%.2f", out[k] / off[k]))
      }
    }' "$work/filter-off.txt" "$work/filter-out.txt" > "$work/filtered-$preset"
  printf "%-34s %8s %8s %7s\n" probe off "left out" ratio
  awk '{ printf "%-34s %8s %8s %7s%s\n", $1, $2, $3, $4, ($4 == "-" ? " (the slow path always)" : "") }' "$work/filtered-$preset"
  worst=$(awk '$4 != "-" && $4 > w { w = $4 } END { printf "%.2f", w }' "$work/filtered-$preset")
  figures=$(awk '$4 != "-" { printf " %s %s/%s", $1, $3, $2 }' "$work/filtered-$preset")
  summary "%-10s filtered-out probe against recording off (ns, left out/off):%s; worst %.2fx (%s)\n" \
    "$preset" "$figures" "$worst" "$(goal filtered_out "$worst")"
  rm -f "$work/filter-off.txt" "$work/filter-out.txt"
  echo
done
