# The peers of the program comparison (sourced by programs.sh): uftrace on
# both Linux targets and LLVM XRay on x86-64, built from the program's own
# sources, and their table beside ours.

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
