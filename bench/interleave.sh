# Sourced by the benchmark scripts: runs two commands in turn, RUNS times each,
# so that both see the same load, and prints the median, the spread (lowest to
# highest) and the ratio of the medians.
#
#   interleave "what the ratio compares" LABEL_A "COMMAND_A" LABEL_B "COMMAND_B" [PREPARE]
#
# PREPARE (optional) runs untimed before every timed command, e.g. to empty
# the target. The ratio is B / A: A is the yardstick, B is ours. The medians
# are left in IL_A and IL_B (seconds) for scripts that combine them.
interleave() {
  local what=$1 label_a=$2 cmd_a=$3 label_b=$4 cmd_b=$5 prepare=${6:-true}
  local times_a=() times_b=() i t
  for i in $(seq 1 "${RUNS:-5}"); do
    eval "$prepare"
    t=$(il_time "$cmd_a")
    times_a+=("$t")
    eval "$prepare"
    t=$(il_time "$cmd_b")
    times_b+=("$t")
  done
  IL_A=$(il_median "${times_a[@]}")
  IL_B=$(il_median "${times_b[@]}")
  printf '  %-44s median %8.3f s  spread %8.3f .. %8.3f s\n' "$label_a" "$IL_A" $(il_spread "${times_a[@]}")
  printf '  %-44s median %8.3f s  spread %8.3f .. %8.3f s\n' "$label_b" "$IL_B" $(il_spread "${times_b[@]}")
  printf '  ratio %.2f: %s\n' "$(echo "$IL_B / $IL_A" | bc -l)" "$what"
}

# Wall time of one command in seconds; bash's own clock, so no timing process
# adds to either side.
il_time() {
  local start end
  start=$EPOCHREALTIME
  (eval "$1") > /dev/null || { echo "benchmark command failed: $1" >&2; exit 1; }
  end=$EPOCHREALTIME
  echo "$end - $start" | bc -l
}

il_median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
il_spread() { printf '%s\n' "$@" | sort -g | awk 'NR == 1 { lo = $1 } { hi = $1 } END { print lo, hi }'; }
