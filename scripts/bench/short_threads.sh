# Many short threads: a program that starts 2,000 threads one after another,
# 50 events each, with recording on and off, alternating; threads started per
# second and what each short thread costs the trace (its size and its space
# on disk).

writer=$(folder linux-x64)/tests/runtime/probe_writer
if [[ -x $writer ]]; then
  : > "$work/short-on.txt"
  : > "$work/short-off.txt"
  for ((i = 0; i < 5; i++)); do
    start=$(date +%s.%N)
    OMBREL_OUTPUT=$work/short.trace "$writer" 2000 50 mappings > /dev/null
    end=$(date +%s.%N)
    echo "$start $end $(stat -c '%s %b %B' "$work/short.trace")" >> "$work/short-on.txt"
    rm -f "$work/short.trace"
    start=$(date +%s.%N)
    OMBREL_RECORD=0 "$writer" 2000 50 mappings > /dev/null
    end=$(date +%s.%N)
    echo "$start $end" >> "$work/short-off.txt"
  done
  on=$(awk '{ print $2 - $1 }' "$work/short-on.txt" | median)
  off=$(awk '{ print $2 - $1 }' "$work/short-off.txt" | median)
  size=$(awk '{ print $3 }' "$work/short-on.txt" | median)
  disk=$(awk '{ print $4 * $5 }' "$work/short-on.txt" | median)
  echo "== linux-x64: 2,000 short threads (50 events each), median of 5 alternating runs"
  printf "recording on %.2f s (%.0f threads/s), off %.2f s (%.0f threads/s); per short thread %.1f KB of file size, %.1f KB on disk\n" \
    "$on" "$(compute 'print 2000 / x' x="$on")" "$off" "$(compute 'print 2000 / x' x="$off")" \
    "$(compute 'print x / 2e6' x="$size")" "$(compute 'print x / 2e6' x="$disk")"
  format="%-10s 2,000 short threads: %.0f threads/s started under recording, %.0f without (%.1fx "
  format+="the time); %.1f KB of file, %.1f KB on disk per short thread\n"
  summary "$format" \
    linux-x64 "$(compute 'print 2000 / x' x="$on")" "$(compute 'print 2000 / x' x="$off")" "$(compute 'print a / b' a="$on" b="$off")" \
    "$(compute 'print x / 2e6' x="$size")" "$(compute 'print x / 2e6' x="$disk")"
  echo
fi
