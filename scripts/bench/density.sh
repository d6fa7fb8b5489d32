# Bytes per event in the trace of one run of the instrumented program, what
# they are spent on, and who made its chunks.

density=$(folder host)/bench/trace_density
need "$density"
need "$ombrel_tool"

# The figures of trace_density's line, as "name value" lines.
density_figures() {
  awk '{ gsub(/[,():;%]/, "")
    for (i = 1; i <= NF; i++) {
      if ($i == "bytes/event") { print "total", $(i + 1); print "events", $(i + 3) }
      if ($i == "time" && !t) { print "time", $(i + 1); t = 1 }
      if ($i == "defines") print "defines", $(i + 1)
      if ($i == "marks/nested") print "marks", $(i + 1)
      if ($i == "headers") print "headers", $(i + 1)
      if ($i == "unused") { u = $(i + 3); sub(/\/event$/, "", u); print "unused", u }
      if ($i == "records") { print "records", $(i + 1); print "wide_gaps", $(i + 2) }
    } }'
}

for preset in linux-x64 linux-x86; do
  program=$(realpath "$(folder "$preset")/threeworkers")
  need "$program"
  mkdir -p "$work/$preset"
  (cd "$work/$preset" && OMBREL_OUTPUT=run.trace "$program" > /dev/null)
  line=$("$density" "$work/$preset/run.trace")
  echo "== $preset: a run of threeworkers: $line"
  read -r by_helper by_thread _ <<< "$(supply "$work/$preset/run.trace")"
  echo "   chunks made ahead by the helpers: $by_helper; by the program's threads themselves: $by_thread"
  summary "%-10s a run of threeworkers: chunks made by its threads themselves %d of %d (%s)\n" \
    "$preset" "$by_thread" "$((by_helper + by_thread))" "$(goal program_chunks "$by_thread")"
  declare -A figure=()
  while read -r name value; do figure[$name]=$value; done <<< "$(echo "$line" | density_figures)"
  format="%-10s bytes per event on a run of the program: %s (%s)\n"
  summary "$format" "$preset" "${figure[total]}" "$(goal bytes_per_event "${figure[total]}")"
  format="%-10s   measured, bytes per event: events %s, Time records %s (%d of them, where %d gaps "
  format+="were beyond the 16 counter bits of an event), defines %s, marks and nested records %s, "
  format+="chunk headers %s; %s unused in the chunks\n"
  summary "$format" \
    "" "${figure[events]}" "${figure[time]}" "${figure[records]}" "${figure[wide_gaps]}" "${figure[defines]}" "${figure[marks]}" \
    "${figure[headers]}" "${figure[unused]}"
  unset figure
  rm -rf "${work:?}/$preset"
done
