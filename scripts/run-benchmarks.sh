#!/usr/bin/env bash
# The probe benchmark (`make bench`): every probe with recording on and off,
# one thread and four, beside the two floors (an empty probe of the same shape,
# and the least a timestamped recorder can do), on both Linux targets; the
# bytes per event of a recorded run of threeworkers; threeworkers beside its
# plain twin, per worker, with the peers (uftrace on both targets, XRay on
# x86-64); the compensation error of worker 1 and of bench/call_shapes
# against their plain builds' own clocks; and the report builder's events per
# second on a recorded run. Ends with a summary against the goals, where a
# figure below its own floor is called noise, never met.
set -Eeuo pipefail
# A step that fails stops the run; say which, rather than end without a word.
trap 'echo "run-benchmarks: error: line $LINENO: \"$BASH_COMMAND\" failed (status $?)" >&2' ERR
cd "$(dirname "$0")/.."
# BENCH_CALLS: calls per thread and run; BENCH_PAIRS: runs of each program
# in the comparison; BENCH_BUILD_<preset>: another build folder for a preset
# (BENCH_BUILD_host, BENCH_BUILD_linux_x64, ...).
calls=${BENCH_CALLS:-2000000}
pairs=${BENCH_PAIRS:-11}
folder() {
  local name="BENCH_BUILD_${1//-/_}"
  echo "${!name:-build/$1}"
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
: > "$work/summary"
# The probes as the benchmark names them (without "_CAP_"), each as
# name:arguments, from the table of probe kinds.
probe_kinds=$(sed -n 's/^OMBREL_PROBE_KIND([0-9]*, *_CAP_\([A-Za-z_]*\), *[A-Za-z]*, *\([12]\),.*/\1:\2/p' \
  probes/include/probes/probe_kinds.def | tr '\n' ' ')
# The handler-block probe counts the live activations of its function by
# unwinding (a rare event, a slow path by design): not in the means.
handler_probe=Enter_CatchOrFinally
# A ratio to a floor below 1 is no measurement: the floor is the least the
# work can cost, so such a figure is the noise of the run, and says so.
verdict='function verdict(x, goal) { return x < 1 ? "below its floor: noise (or the work overlapping the probes), not counted as met" : (x <= goal ? "met" : "not met") }'
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

need() {
  if [[ ! -x $1 ]]; then
    echo "run-benchmarks: error: program '$1': not built; run 'make build' first" >&2
    exit 1
  fi
}

for preset in linux-x64 linux-x86; do
  bench=$(folder "$preset")/bench/probe_bench_plain
  need "$bench"
  # How fast chunks can be made here at all, in the folder the traces go to,
  # alone and while eight threads store into memory: what the recording
  # threads' demand for chunks is held against.
  need "$(folder "$preset")/bench/chunk_supply"
  "$(folder "$preset")/bench/chunk_supply" "$work" 256 > "$work/chunk-supply-$preset"
  "$(folder "$preset")/bench/chunk_supply" "$work" 256 8388608 8 > "$work/chunk-supply-busy-$preset"
  # Recording on writes a real trace; it goes to a temporary folder.
  OMBREL_OUTPUT=$work/bench.trace "$bench" "$calls" > "$work/on.txt"
  rm -f "$work/bench.trace"
  cp "$work/on.txt" "$work/on-$preset.txt"
  OMBREL_RECORD=0 "$bench" "$calls" > "$work/off.txt"
  # The recorder floor for a one-word probe, one thread: what the program's
  # cost per event is held against (its events are mostly entries and exits).
  awk '$1 == "floor_recorder/1" && $2 == 1 { print $3 }' "$work/on.txt" > "$work/floor-$preset"
  echo "== $preset: ns per event, best of 5 runs of $calls calls per thread"
  awk -v preset="$preset" -v summary="$work/summary" -v probe_kinds="$probe_kinds" -v handler="$handler_probe" "$verdict"'
    FILENAME ~ /chunk-supply-busy/ { busy[$2] = $4; next }
    FILENAME ~ /chunk-supply/ { made[$2] = $4; zeros[$2] = $6 }
    FILENAME ~ /on.txt$/  { on[$1 " " $2] = $3; slowest[$1 " " $2] = $4 }
    FILENAME ~ /off.txt$/ { off[$1 " " $2] = $3 }
    END {
      printf "%-34s %7s %7s %7s %7s %7s %7s %8s %8s %8s %8s\n", "probe", "on 1t", "on 4t", "on 8t", "off 1t", "off 4t",
             "empty", "recorder", "/rec 1t", "/rec 4t", "/rec 8t"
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
      printf "%-10s probes against the recorder floor, mean of the six but the handler probe: %.2fx at 1 thread (goal <= 1.2x: %s), %.2fx at 4 (goal <= 1.3x: %s), %.2fx at 8 (goal <= 1.3x: %s)\n",
             preset, s1 / m, verdict(s1 / m, 1.2), s4 / m, verdict(s4 / m, 1.3), s8 / m, verdict(s8 / m, 1.3) >> summary
      printf "%-10s   the spread of the best of 5 runs: the one-word floor %.2f-%.2f ns at 1 thread, %.2f-%.2f at 4, %.2f-%.2f at 8; Enter_Function %.2f-%.2f, %.2f-%.2f, %.2f-%.2f\n", "",
             on["floor_recorder/1 1"], slowest["floor_recorder/1 1"], on["floor_recorder/1 4"], slowest["floor_recorder/1 4"],
             on["floor_recorder/1 8"], slowest["floor_recorder/1 8"], on["Enter_Function/recording_on 1"], slowest["Enter_Function/recording_on 1"],
             on["Enter_Function/recording_on 4"], slowest["Enter_Function/recording_on 4"], on["Enter_Function/recording_on 8"], slowest["Enter_Function/recording_on 8"] >> summary
      if (s4 / m > 1.3 || s8 / m > 1.3) {
        printf "%-10s   what limits it: a run of N threads lasts as long as its slowest thread, and their starts and ends fall inside it; the threads'"'"' own rates, from their traces, are below; 4 bytes of fresh chunk per event: %.1f GB/s at 4 threads, %.1f at 8 (Enter_Function)\n",
               "", 4 * 4 / on["Enter_Function/recording_on 4"], 8 * 4 / on["Enter_Function/recording_on 8"] >> summary
        printf "%-10s   at 1.3x the floor 4 threads would fill %.1f GB/s, 8 threads %.1f; this machine makes chunks at %.1f GB/s with 1 preparer, %.1f with 2, %.1f with 4 (chunk_supply, no recording; %.1f us per page writing zeros with 1), and at %.1f, %.1f, %.1f while 8 threads store into memory\n",
               "", 4 * 4 / (1.3 * on["floor_recorder/1 4"]), 8 * 4 / (1.3 * on["floor_recorder/1 8"]), made[1], made[2], made[4], zeros[1],
               busy[1], busy[2], busy[4] >> summary
      }
    }' "$work/chunk-supply-$preset" "$work/chunk-supply-busy-$preset" "$work/on.txt" "$work/off.txt"
  echo
done

# Who made the chunks: the helpers ahead of time, or a recording thread
# itself because none was ready (which costs that thread the time to make
# one, inside whatever it was doing). One process per thread count, so each
# trace's supply record counts one count's chunks; the first chunks are made
# before main, so a count of 0 is what the goal asks.
ombrel_tool=$(folder host)/tools/ombrel/ombrel
need "$ombrel_tool"
# Each measured thread's own rate, from its trace: its span between its first
# and its last event over its events (a thread of another count or the warm-up
# left out): "median fastest slowest" in ns per event.
rates() {  # trace calls -> "median fastest slowest"
  "$ombrel_tool" info "$1" | awk -v calls="$2" '$1 ~ /^[0-9]+$/ && $1 > 0 && NF >= 8 {
    events = $3; gsub(",", "", events); if (events != calls) next
    unit = $8; scale = unit == "s" ? 1e9 : unit == "ms" ? 1e6 : unit == "us" ? 1e3 : 1
    print $7 * scale / events }' | sort -g | awk '{ r[n++] = $1 } END { if (n) printf "%.2f %.2f %.2f\n", r[int((n - 1) / 2)], r[0], r[n - 1] }'
}
supply() {  # trace -> "helper_chunks thread_chunks helpers"
  "$ombrel_tool" info "$1" | awk '/^chunks:/ {
    gsub(",", ""); for (i = 1; i <= NF; i++) { if ($i == "ahead") h = $(i - 2); if ($i == "helper" || $i == "helpers") { n = $(i - 1); t = $(i + 1) } }
    print h, t, n }'
}
for preset in linux-x64 linux-x86; do
  bench=$(folder "$preset")/bench/probe_bench_plain
  echo "== $preset: who made the chunks, Enter_Function, $calls calls per thread, 5 rounds each"
  printf "%-8s %10s %10s %10s %8s\n" threads "ns/event" "by helper" "by thread" helpers
  for threads in 1 4 8; do
    ns=$(OMBREL_OUTPUT=$work/supply.trace "$bench" "$calls" Enter_Function "$threads" | awk '{ print $3 }')
    read -r by_helper by_thread helpers <<< "$(supply "$work/supply.trace")"
    read -r rate_median rate_fastest rate_slowest <<< "$(rates "$work/supply.trace" "$calls")"
    rm -f "$work/supply.trace"
    if [[ $threads != 1 && -n $rate_median ]]; then
      awk -v preset="$preset" -v t="$threads" -v m="$rate_median" -v f="$rate_fastest" -v s="$rate_slowest" '
        $1 == "floor_recorder/1" && $2 == t { floor = $3 }
        END { printf "%-10s the recording threads'"'"' own rates at %d threads (events over span, thread by thread, all 5 rounds): median %.1f ns per event, fastest %.1f, slowest %.1f: %.2fx, %.2fx and %.2fx the floor at %d threads%s\n",
                     preset, t, m, f, s, m / floor, f / floor, s / floor, t,
                     (m / floor < 1 ? " (the median below its floor: noise, not counted as met)" : "") }' "$work/on-$preset.txt" >> "$work/summary"
    fi
    printf "%-8s %10s %10s %10s %8s\n" "$threads" "$ns" "$by_helper" "$by_thread" "$helpers"
    if [[ $threads != 1 ]]; then
      awk -v preset="$preset" -v t="$threads" -v h="$by_helper" -v w="$by_thread" 'BEGIN {
        printf "%-10s chunks made by the recording threads themselves at %d threads: %d of %d (goal 0: %s)\n",
               preset, t, w, h + w, (w == 0 ? "met" : "not met")
      }' >> "$work/summary"
      if [[ $by_thread != 0 ]]; then
        awk -v t="$threads" -v ns="$ns" -v n="$helpers" '
          FILENAME ~ /busy/ { busy[$2] = $4; next }
          { made[$2] = $4 }
          END { printf "%-10s   what limits it: %d threads at %.1f ns per event fill %.1f GB/s of chunks, more than %d helpers prepare; chunks are made here at %.1f GB/s by 1 preparer and %.1f by %d alone, %.1f and %.1f while 8 threads store into memory (chunk_supply)\n", "", t, ns, t * 4 / ns, n, made[1], made[k], k, busy[1], busy[k] }' k="$(( helpers > 2 ? 4 : helpers ))" "$work/chunk-supply-$preset" "$work/chunk-supply-busy-$preset" >> "$work/summary"
      fi
    fi
  done
  echo
done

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
  awk -v on="$on" -v off="$off" -v size="$size" -v disk="$disk" 'BEGIN {
    printf "recording on %.2f s (%.0f threads/s), off %.2f s (%.0f threads/s); per short thread %.1f KB of file size, %.1f KB on disk\n",
           on, 2000 / on, off, 2000 / off, size / 2000 / 1000, disk / 2000 / 1000
  }' | tee -a "$work/short.txt"
  awk -v on="$on" -v off="$off" -v size="$size" -v disk="$disk" 'BEGIN {
    printf "%-10s 2,000 short threads: %.0f threads/s started under recording, %.0f without (%.1fx the time); %.1f KB of file, %.1f KB on disk per short thread\n",
           "linux-x64", 2000 / on, 2000 / off, on / off, size / 2000 / 1000, disk / 2000 / 1000
  }' >> "$work/summary"
  echo
fi

# Instructions per event under callgrind, which counts instructions rather
# than time and so gives the same figure on a busy machine: two runs of one
# case with N and 2N calls on one thread; the difference over N is what one
# call of the probe costs, the loop that calls it included (as for the floor).
if command -v valgrind > /dev/null; then
  instructions() {  # preset case mode -> instructions per call
    local bench n record=1 total=()
    bench=$(folder "$1")/bench/probe_bench_plain
    [[ $3 == off ]] && record=0
    for n in 100000 200000; do
      total+=("$(OMBREL_RECORD=$record OMBREL_OUTPUT=$work/callgrind.trace \
        valgrind --tool=callgrind --callgrind-out-file=/dev/null "$bench" --once "$2" "$n" 2>&1 |
        awk '/Collected :/ { print $NF }')")
      rm -f "$work/callgrind.trace"
    done
    awk -v a="${total[0]}" -v b="${total[1]}" 'BEGIN { printf "%.1f", (b - a) / 100000 }'
  }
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
    awk -v preset="$preset" -v floor="$floor" -v handler="$handler_probe" '$3 != handler { n++; on += $1; off += $2; if ($1 > max_on) max_on = $1; if ($2 > max_off) max_off = $2 }
      END {
        printf "%-10s instructions per event: %.1f recording on (most %.1f; goal <= 32: %s), %.1f off (most %.1f; goal <= 10: %s); recorder floor %.1f\n",
               preset, on / n, max_on, (max_on <= 32 ? "met" : "not met"), off / n, max_off, (max_off <= 10 ? "met" : "not met"), floor
        if (max_on > 32 || max_off > 10)
          printf "%-10s   what limits it: the fast path takes %.1f instructions beyond the floor, spent on the guarantees the floor lacks (nested signal events, ids, time window, chunk limit: README, the probe'"'"'s cost)%s\n",
                 "", max_on - floor, (max_off > 10 ? "; recording off, a position-independent i386 library finds its own address first" : "")
      }' "$work/instructions-$preset" >> "$work/summary"
    echo
  done
fi

# The same measurement through Google Benchmark (64-bit only in Debian).
gbench=$(folder linux-x64)/bench/probe_bench
if [[ -x $gbench ]]; then
  echo "== linux-x64, Google Benchmark (per_event: seconds per event per thread)"
  OMBREL_OUTPUT=$work/gbench.trace "$gbench" --benchmark_min_time=0.2 2>/dev/null |
    grep -E "^(floor|Enter|Exit|Start|End)" || true
  rm -f "$work/gbench.trace"
  OMBREL_RECORD=0 "$gbench" --benchmark_min_time=0.2 --benchmark_filter=recording 2>/dev/null |
    grep -E "^(Enter|Exit|Start|End)" || true
  echo
fi

# Bytes per event in the trace of one run of the instrumented program.
density=$(folder host)/bench/trace_density
need "$density"
for preset in linux-x64 linux-x86; do
  program=$(realpath "$(folder "$preset")/threeworkers")
  need "$program"
  mkdir -p "$work/$preset"
  (cd "$work/$preset" && OMBREL_OUTPUT=run.trace "$program" > /dev/null)
  line=$("$density" "$work/$preset/run.trace")
  echo "== $preset: a run of threeworkers: $line"
  read -r by_helper by_thread helpers <<< "$(supply "$work/$preset/run.trace")"
  echo "   chunks made ahead by the helpers: $by_helper; by the program's threads themselves: $by_thread"
  awk -v preset="$preset" -v h="$by_helper" -v w="$by_thread" 'BEGIN {
    printf "%-10s a run of threeworkers: chunks made by its threads themselves %d of %d (goal 0, none inside worker 1'"'"'s frame: %s)\n",
           preset, w, h + w, (w == 0 ? "met" : "not met")
  }' >> "$work/summary"
  echo "$line" | awk -v preset="$preset" '{ gsub(/[,():;%]/, ""); for (i = 1; i <= NF; i++) {
        if ($i == "bytes/event") { b = $(i + 1); e = $(i + 3) } if ($i == "time" && t == "") t = $(i + 1)
        if ($i == "defines") f = $(i + 1); if ($i == "marks/nested") m = $(i + 1); if ($i == "headers") h = $(i + 1)
        if ($i == "unused") u = $(i + 3); if ($i == "records") { r = $(i + 1); s = $(i + 2) } } }
    END { printf "%-10s bytes per event on a run of the program: %s (goal < 6: %s)\n", preset, b, (b < 6 ? "met" : "not met")
          sub(/\/event$/, "", u)
          printf "%-10s   measured, bytes per event: events %s, Time records %s (%d of them, where %d gaps were beyond the 16 counter bits of an event), defines %s, marks and nested records %s, chunk headers %s; %s unused in the chunks\n", "", e, t, r, s, f, m, h, u } ' >> "$work/summary"
  rm -rf "$work/$preset"
done

# The program beside its plain twin: alternating runs, each in a fresh
# working folder (worker 2 writes its data file there), the trace of the
# probed run read for each worker's events and then deleted.
report_times=$(folder host)/bench/report_times
worker_events=$(folder host)/bench/worker_events
need "$report_times"
need "$worker_events"
# The peers beside ours, per worker: the median time over the plain build of
# the same compiler, ns per kept event (the time added over the worker's whole
# thread's events), bytes per event of the recording's files, events kept.
peer_table() {
  echo "== $preset: threeworkers beside the peers, median of $pairs alternating runs each ($(date -u +%F), $(nproc) cores)"
  printf "%-22s %-7s %12s %8s %10s %10s %12s\n" recorder worker "seconds" ratio "ns/event" "bytes/ev" "events"
  local row variant base k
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
    local events bytes
    events=$(tail -n 1 "$work/$variant.txt" | cut -d' ' -f4-6)
    if [[ $variant == probed ]]; then bytes=$(tail -n 1 "$work/$variant.txt" | cut -d' ' -f10); else bytes=$(tail -n 1 "$work/$variant.txt" | cut -d' ' -f7); fi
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
# The peers run in the same alternating series (peer_programs): uftrace on
# both targets, the i386 one Debian's uftrace:i386 unpacked beside the build
# (it cannot be installed beside the amd64 one), XRay on x86-64.
uftrace_i386=$(realpath -m "$(folder host)/../uftrace-i386")
peers=()
uftrace_record=()
peer_programs() {
  local bin
  bin=$(folder "$preset")
  peers=()
  cmake --build "$bin" --target bench_peers > "$work/peers-build.log" 2>&1 ||
    { echo "run-benchmarks: note: the peers did not build (see below); they are left out" >&2; tail -5 "$work/peers-build.log" >&2; return; }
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
# folded stacks of the profile with each event's probe cost subtracted.
compensated_worker1() {  # trace -> seconds
  "$ombrel_tool" export "$1" --format folded --compensate -o "$1.folded" > /dev/null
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
  local variant=$1 run=$2 last=$3 bin
  bin=$(realpath "$(folder "$preset")")
  case $variant in
    plain) (cd "$run" && "$bin/threeworkers-plain" > "$run/out.txt") ;;
    probed) (cd "$run" && OMBREL_OUTPUT="$run/run.trace" "$bin/threeworkers" > "$run/out.txt") ;;
    uftrace) (cd "$run" && "${uftrace_record[@]}" -d "$run/uftrace.data" "$bin/peers/threeworkers-uftrace" > "$run/out.txt" 2> /dev/null) ;;
    clang-plain) (cd "$run" && "$bin/peers/threeworkers-clang-plain" > "$run/out.txt") ;;
    xray) (cd "$run" && XRAY_OPTIONS="patch_premain=false verbosity=0" "$bin/peers/threeworkers-xray" > "$run/out.txt" 2> /dev/null) ;;
  esac
  local times
  times=$("$report_times" < "$run/out.txt")
  case $variant in
    probed)
      echo "$times $("$worker_events" "$run/run.trace") $(stat -c %s "$run/run.trace") $(compensated_worker1 "$run/run.trace")" ;;
    uftrace)
      if [[ $last == 1 ]]; then echo "$times $(bench/peers/thread_events.sh uftrace "$run/uftrace.data")"; else echo "$times"; fi ;;
    xray)
      if [[ $last == 1 ]]; then echo "$times $(bench/peers/thread_events.sh xray "$run"/xray-log.* "$bin/peers/threeworkers-xray")"; else echo "$times"; fi ;;
    *) echo "$times" ;;
  esac
}
for preset in linux-x64 linux-x86; do
  need "$(folder "$preset")/threeworkers-plain"
  need "$(folder "$preset")/threeworkers"
  variants=(plain probed)
  peer_programs
  variants+=("${peers[@]}")
  for variant in plain probed uftrace clang-plain xray; do : > "$work/$variant.txt"; done
  # Worker 1's code alone (bench/sort_alone.cpp: its workload on one thread,
  # nothing beside it), instrumented and plain, 30 timed repetitions a process
  # and its median repetition kept, in the same rounds as the programs, so
  # that both series meet the same moments of this machine.
  alone=$(folder "$preset")/bench/sort_alone
  need "$alone"
  need "$alone"_plain
  : > "$work/alone-plain.txt"
  : > "$work/alone-probed.txt"
  # The shapes of known cost, plain and instrumented, in the same rounds:
  # each shape's compensated inclusive time over the plain build's own clock.
  shapes=$(folder "$preset")/bench/call_shapes
  need "$shapes"
  need "$shapes"_plain
  : > "$work/shapes.txt"
  for ((i = 0; i < pairs; i++)); do
    # The mean repetition of a 30-repetition run: a window of about 75 ms,
    # where one 2-3 ms frame swings by half between runs.
    "$alone"_plain 30 | cut -d' ' -f4 >> "$work/alone-plain.txt"
    OMBREL_OUTPUT=$work/alone.trace "$alone" 30 | cut -d' ' -f4 >> "$work/alone-probed.txt"
    rm -f "$work/alone.trace"
    "$shapes"_plain > "$work/shapes-plain.txt"
    OMBREL_OUTPUT=$work/shapes.trace "$shapes" > /dev/null
    "$ombrel_tool" export "$work/shapes.trace" --format folded --compensate -o "$work/shapes.folded" > /dev/null
    awk 'FILENAME ~ /plain/ { plain[$1] = $2; next }
         { v = $NF; for (s in plain) if (index($0, ";shape_" s "()")) got[s] += v / 1e9 }
         END { printf "%.4f %.4f %.4f\n", got["recursion"] / plain["recursion"], got["fan_out"] / plain["fan_out"], got["heavy_leaf"] / plain["heavy_leaf"] }' \
      "$work/shapes-plain.txt" "$work/shapes.folded" >> "$work/shapes.txt"
    rm -f "$work/shapes.trace" "$work/shapes.folded"
    for variant in "${variants[@]}"; do
      # A peer's recorder now and then fails a run (uftrace record exits 1):
      # that run is made again, up to three tries, and said.
      for try in 1 2 3; do
        run=$(mktemp -d "$work/run.XXXXXX")
        if line=$(run_variant "$variant" "$run" $((i == pairs - 1))); then
          echo "$line" >> "$work/$variant.txt"
          rm -rf "$run"
          break
        fi
        echo "run-benchmarks: note: a run of $variant failed (try $try of 3)" >&2
        rm -rf "$run"
        [[ $try != 3 ]] || { echo "run-benchmarks: error: $variant failed three times in a row" >&2; exit 1; }
      done
    done
  done
  floor=$(cat "$work/floor-$preset")
  echo "== $preset: threeworkers over threeworkers-plain, median of $pairs alternating runs each"
  printf "%-7s %12s %12s %8s %10s %10s %12s %10s\n" worker "plain s" "probed s" ratio "events" "timed ev" "ns/event" "/recorder"
  for k in 1 2 3; do
    p=$(cut -d' ' -f$k "$work/plain.txt" | median)
    q=$(cut -d' ' -f$k "$work/probed.txt" | median)
    e=$(cut -d' ' -f$((k + 3)) "$work/probed.txt" | median)
    f=$(cut -d' ' -f$((k + 6)) "$work/probed.txt" | median)
    line=$(awk -v k="$k" -v p="$p" -v q="$q" -v e="$e" -v f="$f" -v floor="$floor" 'BEGIN {
      ratio = p > 0 ? sprintf("%.2fx", q / p) : "-"
      # The printed time covers only the timed frame, so its events are the ones
      # the difference is spread over.
      if (f > 0) { cost = (q - p) * 1e9 / f; per = sprintf("%.2f", cost); rel = sprintf("%.2fx", cost / floor) }
      else { per = "-"; rel = "-" }
      printf "%-7s %12.6f %12.6f %8s %10d %10d %12s %10s", "T" k, p, q, ratio, e, f, per, rel
    }')
    echo "$line"
    if [[ $k == 1 ]]; then
      ap=$(median < "$work/alone-plain.txt")
      aq=$(median < "$work/alone-probed.txt")
      read -r apmin apmax <<< "$(sort -g "$work/alone-plain.txt" | sed -n '1p;$p' | tr '\n' ' ')"
      read -r aqmin aqmax <<< "$(sort -g "$work/alone-probed.txt" | sed -n '1p;$p' | tr '\n' ' ')"
      read -r pmin pmax <<< "$(cut -d' ' -f1 "$work/plain.txt" | sort -g | sed -n '1p;$p' | tr '\n' ' ')"
      read -r qmin qmax <<< "$(cut -d' ' -f1 "$work/probed.txt" | sort -g | sed -n '1p;$p' | tr '\n' ' ')"
      awk -v preset="$preset" -v p="$p" -v q="$q" -v f="$f" -v floor="$floor" -v ap="$ap" -v aq="$aq" -v pairs="$pairs" \
          -v pmin="$pmin" -v pmax="$pmax" -v qmin="$qmin" -v qmax="$qmax" \
          -v apmin="$apmin" -v apmax="$apmax" -v aqmin="$aqmin" -v aqmax="$aqmax" "$verdict"'BEGIN {
        # The program times one 2-3 ms frame a run, which swings by half
        # between runs; worker 1'"'"'s code alone repeats it 30 times a run, a
        # window long enough to measure, and is what the goal is judged on.
        cost = (q - p) * 1e9 / f
        alone = (aq - ap) * 1e9 / f
        printf "%-10s worker 1'"'"'s code, 30 repetitions a run (about %.0f ms), median of %d alternating runs: %.2fx its plain time (goal <= 1.25x: %s); %.2f ns per event = %.2fx the recorder floor of %.2f ns (goal <= 1.25x: %s); a repetition took plain %.6f-%.6f s, probed %.6f-%.6f s\n",
               preset, 30 * ap * 1e3, pairs, aq / ap, verdict(aq / ap, 1.25), alone, alone / floor, floor, verdict(alone / floor, 1.25), apmin, apmax, aqmin, aqmax
        printf "%-10s worker 1 in the program, one frame a run: %.2fx its plain time, %.2f ns per event = %.2fx the floor (%s); the runs spread: plain %.6f-%.6f s, probed %.6f-%.6f s\n",
               "", q / p, cost, cost / floor, (cost / floor < 1 ? "below its floor: noise, not counted as met" : "a window too short to judge the goal on"), pmin, pmax, qmin, qmax
        if (aq / ap > 1.25) {
          # Every timed event at the cost of the recorder floor.
          printf "%-10s   what limits it: a recorder at the floor (%.2f ns per event, most of it the counter read) would take it to %.2fx\n",
                 "", floor, 1 + f * floor * 1e-9 / ap
        }
      }' >> "$work/summary"
      # Compensation against the truth: worker 1's compensated time inside
      # its frame over the plain twin's own T1 Time of the same round, and
      # each call shape's compensated inclusive time over its plain clock.
      paste -d' ' "$work/plain.txt" "$work/probed.txt" | awk '{ print $14 / $1 }' > "$work/compensated-w1.txt"
      spread() { sort -g | awk '{ v[NR] = $1 } END { printf "%.3f %.3f %.3f", (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2), v[1], v[NR] }'; }
      read -r cw cwmin cwmax <<< "$(spread < "$work/compensated-w1.txt")"
      read -r sr srmin srmax <<< "$(cut -d' ' -f1 "$work/shapes.txt" | spread)"
      read -r sf sfmin sfmax <<< "$(cut -d' ' -f2 "$work/shapes.txt" | spread)"
      read -r sh shmin shmax <<< "$(cut -d' ' -f3 "$work/shapes.txt" | spread)"
      awk -v preset="$preset" -v pairs="$pairs" -v cw="$cw" -v cwmin="$cwmin" -v cwmax="$cwmax" \
          -v sr="$sr" -v srmin="$srmin" -v srmax="$srmax" -v sf="$sf" -v sfmin="$sfmin" -v sfmax="$sfmax" \
          -v sh="$sh" -v shmin="$shmin" -v shmax="$shmax" 'BEGIN {
        printf "%-10s compensation error, worker 1: compensated time inside its frame over the plain twin'"'"'s own T1 Time, median %.3f of %d alternating runs (spread %.3f-%.3f; goal: median within 0.95-1.05: %s)\n",
               preset, cw, pairs, cwmin, cwmax, (cw >= 0.95 && cw <= 1.05 ? "met" : "not met")
        ok = sr >= 0.95 && sr <= 1.05 && sf >= 0.95 && sf <= 1.05 && sh >= 0.95 && sh <= 1.05
        printf "%-10s compensation error, call shapes: compensated inclusive time over the plain build'"'"'s own clock, median of %d runs: deep recursion of tiny functions %.3f (%.3f-%.3f), fan-out of tiny leaves %.3f (%.3f-%.3f), one heavy leaf %.3f (%.3f-%.3f) (goal: each median within 0.95-1.05: %s)\n",
               "", pairs, sr, srmin, srmax, sf, sfmin, sfmax, sh, shmin, shmax, (ok ? "met" : "not met")
      }' >> "$work/summary"
    fi
  done
  echo "(events: the worker thread's whole trace; timed ev: those between its two counter reads, which ns/event divides by; recorder floor $floor ns)"
  echo
  peer_table
done

# The Windows program under Wine: threeworkers.exe recording through
# Ombrel110.dll beside threeworkers-plain.exe, alternating, each run in a
# fresh folder; Wine's counter runs at 10 MHz, so worker 1's time has 0.1 us
# steps. Standard output is in text mode: "\r\n" per line.
windows=$(realpath -m "$(folder windows-x86)")
if [[ -x $windows/threeworkers.exe && -f $windows/Ombrel110.dll ]] && command -v wine > /dev/null; then
  wine_run() {  # exe folder [setting] -> "T1 T2 T3"
    (cd "$2" && env ${3:+"$3"} WINEPREFIX="$windows/wine-prefix" WINEDEBUG=-all WINEDLLOVERRIDES=winedbg.exe=d \
      wine "$windows/$1" < /dev/null | tr -d '\r') | "$report_times"
  }
  # Wine 8 now and then loses a run on the way out ("wine client error"):
  # such a run is made again, up to three tries. One wineserver for the
  # series spares each run its start.
  wine_try() {  # exe setting file
    local try run line
    for try in 1 2 3; do
      run=$(mktemp -d "$work/run.XXXXXX")
      if line=$(wine_run "$1" "$run" "$2" 2> /dev/null); then
        echo "$line" >> "$3"
        rm -rf "$run"
        return 0
      fi
      rm -rf "$run"
      echo "run-benchmarks: note: a run of $1 under Wine failed (try $try of 3)" >&2
    done
    return 1
  }
  WINEPREFIX="$windows/wine-prefix" wineserver -p 2> /dev/null || true
  : > "$work/wine-plain.txt"
  : > "$work/wine-probed.txt"
  for ((i = 0; i < pairs; i++)); do
    wine_try threeworkers-plain.exe "" "$work/wine-plain.txt" || break
    wine_try threeworkers.exe OMBREL_OUTPUT=run.trace "$work/wine-probed.txt" || break
  done
  WINEPREFIX="$windows/wine-prefix" wineserver -k 2> /dev/null || true
  echo "== windows-x86 under Wine: threeworkers.exe over threeworkers-plain.exe, median of $pairs alternating runs each"
  printf "%-7s %12s %12s %8s\n" worker "plain s" "probed s" ratio
  for k in 1 2 3; do
    p=$(cut -d' ' -f$k "$work/wine-plain.txt" | median)
    q=$(cut -d' ' -f$k "$work/wine-probed.txt" | median)
    awk -v k="$k" -v p="$p" -v q="$q" 'BEGIN { printf "%-7s %12.6f %12.6f %8s\n", "T" k, p, q, (p > 0 ? sprintf("%.2fx", q / p) : "-") }'
    if [[ $k == 1 ]]; then
      awk -v p="$p" -v q="$q" 'BEGIN {
        printf "%-10s worker 1 under Wine: %.2fx its plain time (%.6f s against %.6f s; the goal of 1.25x is set for Linux, shown here beside it)\n",
               "windows-x86", q / p, q, p
      }' >> "$work/summary"
    fi
  done
  echo
fi

# The report builder: reader and builder together on a recorded run of the
# 32-bit program (what 'make run' profiles), and each half alone.
profile_bench=$(folder host)/bench/profile_bench
need "$profile_bench"
program=$(realpath "$(folder linux-x86)/threeworkers")
mkdir -p "$work/profile"
(cd "$work/profile" && OMBREL_OUTPUT=run.trace "$program" > /dev/null)
echo "== host: turning a trace into a profile ($("$density" "$work/profile/run.trace" | cut -d, -f1))"
OMBREL_BENCH_TRACE=$work/profile/run.trace "$profile_bench" --benchmark_min_time=0.5 2>/dev/null |
  awk '/^BM_/ {
    rate = "-"
    for (i = 1; i <= NF; i++) if ($i ~ /^items_per_second=/) { sub(/^items_per_second=/, "", $i); rate = $i }
    printf "%-34s %12s %10s events/s per core\n", $1, $2 " " $3, rate
  }' | tee "$work/profile.txt"
awk '
  function millions(r, m) {
    m = 1
    sub(/\/s$/, "", r)
    if (r ~ /G$/) m = 1000; else if (r ~ /k$/) m = 0.001; else if (r !~ /M$/) m = 0.000001
    sub(/[kMG]$/, "", r)
    return r * m
  }
  $1 ~ /ReadAndBuildRecordedTrace$/ { both = millions($4) }
  $1 ~ /OnFourThreads/ { four = millions($4) }
  $1 ~ /BM_ReadRecorded/ { reader = millions($4) }
  $1 ~ /BM_BuildRecorded/ { builder = millions($4) }
  $1 ~ /BM_EventHandover/ { handover = millions($4) }
  END {
    printf "%-10s reader and builder on a recorded run: %.1f M events/s per core (goal >= 50: %s); reader alone %.1f, builder alone %.1f\n",
           "host", both, (both >= 50 ? "met" : "not met"), reader, builder
    if (both < 50) printf "%-10s   what limits it: the builder, %.1f ns of the %.1f ns per event, on one thread\n", "", 1000 / builder, 1000 / both
    printf "%-10s reader and builder on four threads, built in parts: %.1f M events/s (%.1fx one thread); handing an event to another core, which parts avoid: %.1f ns (decoding it: %.1f ns)\n",
           "host", four, (both > 0 ? four / both : 0), (handover > 0 ? 1000 / handover : 0), 1000 / reader
  }' "$work/profile.txt" >> "$work/summary"
# The whole commands on the same trace, wall-clock, best of three: the
# report (goal: under 0.1 s on four cores) and the chrome export.
ombrel=$(folder host)/tools/ombrel/ombrel
need "$ombrel"
events=$("$density" "$work/profile/run.trace" | awk '{ print $2 }')
best_of_three() {
  local best="" i start end t
  for i in 1 2 3; do
    start=$(date +%s.%N)
    "$@" > /dev/null 2>&1
    end=$(date +%s.%N)
    t=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f", b - a }')
    if [[ -z $best ]] || awk -v t="$t" -v b="$best" 'BEGIN { exit !(t < b) }'; then best=$t; fi
  done
  echo "$best"
}
report1_s=$(best_of_three "$ombrel" report "$work/profile/run.trace" --jobs 1)
# Every slice, as the goal of events per second was set for (by default
# the export keeps the longest million).
chrome_s=$(best_of_three "$ombrel" export "$work/profile/run.trace" --format chrome --max-events 0 -o "$work/profile/timeline.json")
echo "ombrel report --jobs 1: ${report1_s} s; ombrel export --format chrome: ${chrome_s} s ($events events, $(nproc) cores)"
report4_s=$(best_of_three "$ombrel" report "$work/profile/run.trace" --jobs 4)
report_s=$(best_of_three "$ombrel" report "$work/profile/run.trace")
echo "ombrel report --jobs 4: ${report4_s} s; by default (every core): ${report_s} s"
# What bounds the parts: a segment is at least one chunk, and the report's
# fixed cost (symbols, output) is that of a trace of a few thousand events.
chunks=$("$ombrel" info "$work/profile/run.trace" | awk '/^chunks:/ { print $2 }')
small_s=$(best_of_three "$ombrel" report tests/profile/fixtures/threeworkers-cut-short.trace --jobs 1)
awk -v r1="$report1_s" -v r="$report_s" -v r4="$report4_s" -v c="$chrome_s" -v e="$events" -v k="$chunks" -v s="$small_s" -v b="$(du -b "$work/profile/timeline.json" | cut -f1)" 'BEGIN {
  printf "%-10s ombrel report on the whole trace: %.3f s on one thread, %.3f s with --jobs 4, %.3f s on every core (goal < 0.1 s on four cores: %s); export --format chrome: %.1f M events/s (goal >= 10: %s)\n",
         "host", r1, r4, r, (r4 < 0.1 ? "met" : "not met"), e / c / 1e6, (e / c / 1e6 >= 10 ? "met" : "not met")
  if (r4 >= 0.1) printf "%-10s   what limits the report: parts are whole chunks (%d chunks for %d events: about %.0f k events per chunk, each part on one core) and a fixed %.3f s (the report of a trace of a few thousand events)\n", "", k, e, e / k / 1000, s
  if (e / c / 1e6 < 10) printf "%-10s   what limits the chrome export: %.0f MB written (%.0f bytes per event) and the one building thread (slices in event order)\n", "", b / 1e6, b / e
}' >> "$work/summary"
rm -rf "$work/profile"
echo

echo "== summary"
cat "$work/summary"
