#!/usr/bin/env bash
# Events each worker of one peer-recorded run of threeworkers kept, read with
# the peer's own tools. Prints "E1 E2 E3 BYTES": the events of the threads
# whose first function is Thread_no_1, 2 and 3, and the bytes the recording
# takes on disk.
#   thread_events.sh uftrace DATA_DIR   (UFTRACE: the uftrace to read it with)
#   thread_events.sh xray LOG EXECUTABLE
set -euo pipefail
case $1 in
  uftrace)
    bytes=$(du -sb "$2" | cut -f1)
    "${UFTRACE:-uftrace}" dump -d "$2" --no-pager 2>/dev/null | awk -v bytes="$bytes" '
      / \[(entry|exit )\] / {
        tid = $2; n[tid]++
        if (!(tid in first) && $3 == "[entry]") first[tid] = $4
      }
      END {
        for (t in first) for (k = 1; k <= 3; k++) if (index(first[t], "Thread_no_" k "(") == 1) e[k] = n[t]
        printf "%d %d %d %d\n", e[1], e[2], e[3], bytes
      }'
    ;;
  xray)
    bytes=$(stat -c %s "$2")
    # Function ids of the three routines, from the executable's instrumentation map.
    ids=$(llvm-xray extract --symbolize "$3" 2>/dev/null |
      awk '/function-name:.*Thread_no_[123]/ { match($0, /id: *[0-9]+/); id = substr($0, RSTART + 4, RLENGTH - 4) + 0
                                              match($0, /Thread_no_[123]/); print substr($0, RSTART + 10, 1), id }')
    llvm-xray convert -f yaml -instr_map="$3" "$2" 2>/dev/null | awk -v ids="$ids" -v bytes="$bytes" '
      BEGIN { n = split(ids, part, /[ \n]/); for (i = 1; i + 1 <= n; i += 2) worker[part[i + 1]] = part[i] }
      / kind: function-/ {
        match($0, /thread: *[0-9]+/); tid = substr($0, RSTART + 8, RLENGTH - 8)
        match($0, /func-id: *[0-9]+/); id = substr($0, RSTART + 9, RLENGTH - 9) + 0
        count[tid]++
        if (!(tid in first) && $0 ~ /kind: function-enter/) first[tid] = id
      }
      END {
        for (t in first) if (first[t] in worker) e[worker[first[t]]] = count[t]
        printf "%d %d %d %d\n", e[1], e[2], e[3], bytes
      }'
    ;;
  *) echo "usage: thread_events.sh uftrace DIR | xray LOG EXECUTABLE" >&2; exit 2 ;;
esac
