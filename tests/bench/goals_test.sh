#!/usr/bin/env bash
# The benchmark's verdicts: each goal of scripts/bench/goals.txt judged on
# either side of its bound, a ratio to a floor under 1 never called met, a
# goal the sections name but the table lacks refused before a run; and the
# probe kinds it measures, read from their table.
set -uo pipefail
source "$1/scripts/bench/lib.sh"
failures=0
check() {  # what expected actual
  if [[ $2 != "$3" ]]; then
    echo "FAIL: $1: expected '$2', got '$3'" >&2
    failures=$((failures + 1))
  fi
}

noise="below its floor: noise (or the work overlapping the probes), not counted as met"
# name | value | verdict | misses (yes: on the wrong side of the bound)
while IFS='|' read -r name value verdict wrong; do
  trim() { sed 's/^ *//; s/ *$//' <<< "$1"; }
  name=$(trim "$name") value=$(trim "$value") verdict=$(trim "$verdict") wrong=$(trim "$wrong")
  check "goal $name $value" "$verdict" "$(goal "$name" "$value" | sed 's/^goal .*: \(met\|not met\|below its floor.*\)$/\1/')"
  if misses "$name" "$value"; then got=yes; else got=no; fi
  check "misses $name $value" "$wrong" "$got"
done <<EOF_CASES
probes_1t       | 1.2   | met       | no
probes_1t       | 1.21  | not met   | yes
probes_1t       | 0.97  | $noise    | no
thread_chunks   | 0     | met       | no
thread_chunks   | 1     | not met   | yes
bytes_per_event | 6     | not met   | yes
bytes_per_event | 5.99  | met       | no
report_builder  | 50    | met       | no
report_builder  | 49.9  | not met   | yes
compensation    | 0.95  | met       | no
compensation    | 1.05  | met       | no
compensation    | 0.949 | not met   | yes
compensation    | 1.051 | not met   | yes
compensation    | 0.5   | not met   | yes
EOF_CASES

check "the words of a goal" "goal <= 1.25x: met" "$(goal worker1_ratio 1.1)"
check "the words of a range" "goal median within 0.95-1.05: not met" "$(goal compensation 1.2)"

# Every goal the sections name is in the table, and a section naming one it
# lacks is refused with a line that names it.
check "the sections' goals" "" "$(check_goals "$1"/scripts/bench/*.sh 2>&1)"
section=$(mktemp)
trap 'rm -f "$section"' EXIT
echo 'summary "%s\n" "$(goal no_such_goal "$x")"' > "$section"
message=$(check_goals "$section" 2>&1)
check "an unknown goal refused" 1 "$?"
check "an unknown goal named" "run-benchmarks: error: goal 'no_such_goal': not in $goals_file" "$message"

# The probes the benchmark measures are every row of the table of kinds,
# each with one or two arguments: a change of the table's columns that the
# benchmark's pattern misses would leave it measuring none.
rows=$(grep -c '^OMBREL_PROBE_KIND(' "$1/probes/include/probes/probe_kinds.def")
read -r -a kinds <<< "$probe_kinds"
check "the probe kinds read from the table" "$rows" "${#kinds[@]}"
for kind in "${kinds[@]}"; do
  [[ $kind =~ ^[A-Za-z_]+:[12]$ ]] || check "a probe kind as name:arguments" "name:1 or name:2" "$kind"
done

[[ $failures == 0 ]] && echo "bench goals: all cases pass"
exit $((failures != 0))
