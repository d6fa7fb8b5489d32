# What the benchmark sections share (sourced by scripts/run-benchmarks.sh):
# the build folders, the medians, the goals and the summary.

# BENCH_BUILD_<preset>: another build folder for a preset (BENCH_BUILD_host,
# BENCH_BUILD_linux_x64, ...).
folder() {
  local name="BENCH_BUILD_${1//-/_}"
  echo "${!name:-build/$1}"
}

need() {
  if [[ ! -x $1 ]]; then
    echo "run-benchmarks: error: program '$1': not built; run 'make build' first" >&2
    exit 1
  fi
}

# The median of the numbers on standard input, one a line.
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# "median lowest highest" of the numbers on standard input, three decimals.
spread() {
  sort -g | awk '{ v[NR] = $1 }
    END { if (!NR) { print "0 0 0"; exit }
          printf "%.3f %.3f %.3f\n", (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2), v[1], v[NR] }'
}

# The lowest and the highest of the numbers on standard input: "lowest highest".
range() { sort -g | sed -n '1p;$p' | tr '\n' ' '; }

# compute STATEMENT NAME=VALUE...: one awk statement over the values, e.g.
# compute 'printf "%.2f", a / b' a=1 b=3
compute() {
  local statement=$1 assignment arguments=()
  shift
  for assignment in "$@"; do arguments+=(-v "$assignment"); done
  awk "${arguments[@]}" "BEGIN { $statement }"
}

# The probes as the benchmark names them (without "_CAP_"), each as
# name:arguments, from the table of probe kinds.
probe_kinds=$(sed -n 's/^OMBREL_PROBE_KIND([0-9]*, *_CAP_\([A-Za-z_]*\), *[A-Za-z]*, *\([12]\),.*/\1:\2/p' \
  "$(dirname "${BASH_SOURCE[0]}")/../../probes/include/probes/probe_kinds.def" | tr '\n' ' ')
# The handler-block probe counts the live activations of its function by
# unwinding (a rare event, a slow path by design): not in the means.
handler_probe=Enter_CatchOrFinally

# recorder_floor PRESET: the recorder floor for a one-word probe on one
# thread, ns per event: what a program's cost per event is held against (its
# events are mostly entries and exits). The probes section measures it;
# measured here when that section did not run.
recorder_floor() {
  if [[ ! -s $work/floor-$1 ]]; then
    OMBREL_RECORD=0 "$(folder "$1")/bench/probe_bench_plain" "$calls" floor_recorder/1 1 |
      awk '$1 == "floor_recorder/1" && $2 == 1 { print $3 }' > "$work/floor-$1"
  fi
  cat "$work/floor-$1"
}

ombrel_tool=$(folder host)/tools/ombrel/ombrel

# "helper_chunks thread_chunks helpers" from a trace's supply record.
supply() {  # trace
  "$ombrel_tool" info "$1" | awk '/^chunks:/ {
    gsub(",", "")
    for (i = 1; i <= NF; i++) {
      if ($i == "ahead") h = $(i - 2)
      if ($i == "helper" || $i == "helpers") { n = $(i - 1); t = $(i + 1) }
    }
    print h, t, n }'
}

goals_file=$(dirname "${BASH_SOURCE[0]}")/goals.txt

# judge NAME VALUE MODE: MODE "words" prints "goal <= 1.2x: met" from the
# table of goals, a ratio to a floor under 1 said to be noise, never met;
# MODE "misses" prints nothing and succeeds when VALUE is on the wrong side
# of the bound (a "what limits it" line follows then).
judge() {
  awk -F' *[|] *' -v name="$1" -v x="$2" -v mode="$3" '
    /^#/ || NF < 5 { next }
    $1 == name {
      found = 1
      if ($2 == "le") ok = x <= $3; else if ($2 == "lt") ok = x < $3
      else if ($2 == "ge") ok = x >= $3; else if ($2 == "eq") ok = x == $3
      else if ($2 == "within") { split($3, b, "-"); ok = x >= b[1] && x <= b[2] }
      else { print "run-benchmarks: error: goal '"'"'" name "'"'"': test '"'"'" $2 "'"'"' is none of le, lt, ge, eq, within" > "/dev/stderr"; exit 2 }
      if (mode == "misses") exit ok
      if ($5 == "noise" && x < 1) verdict = "below its floor: noise (or the work overlapping the probes), not counted as met"
      else verdict = ok ? "met" : "not met"
      printf "goal %s: %s", $4, verdict
    }
    END { if (!found) { print "run-benchmarks: error: goal '"'"'" name "'"'"': not in " FILENAME > "/dev/stderr"; exit 2 } }' "$goals_file"
}
goal() { judge "$1" "$2" words; }
# check_goals FILE...: every goal the sections name is in the table, before
# anything is measured.
check_goals() {
  local name missing=0
  for name in $(grep -ho '\b\(goal\|met\|misses\) [a-z_0-9]\+ "' "$@" | awk '{ print $2 }' | sort -u); do
    if ! awk -F' *[|] *' -v name="$name" '$1 == name { found = 1 } END { exit !found }' "$goals_file"; then
      echo "run-benchmarks: error: goal '$name': not in $goals_file" >&2
      missing=1
    fi
  done
  return "$missing"
}
met() { [[ $(goal "$1" "$2") == *": met" ]]; }
misses() { judge "$1" "$2" misses; }

# summary FORMAT ARGS...: one line of the summary at the end of the run.
summary() {
  # shellcheck disable=SC2059
  printf "$@" >> "$work/summary"
}
