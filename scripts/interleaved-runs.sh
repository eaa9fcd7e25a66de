# Sourced by the benchmarks that time whole commands. time_interleaved runs the caller's
# `run NAME` for every name in the array `names`, `runs` times, the names taking turns so that a
# change in the machine's load touches them all alike. For each name it keeps every run's
# frame rate (frames / wall time) in rate[NAME] and processor seconds in cpu[NAME], prints a line
# per run and then the medians. The caller sets frames, runs, names and run.
declare -A rate cpu

median() { printf '%s\n' $1 | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

time_interleaved() {
  local TIMEFORMAT='%R %U %S' i name line t w u s
  for ((i = 1; i <= runs; i++)); do
    line="run $i:"
    for name in "${names[@]}"; do
      t=$({ time run "$name"; } 2>&1)
      read -r w u s <<<"$t"
      rate[$name]+="$(awk -v f="$frames" -v w="$w" 'BEGIN { printf "%.3f", f / w }') "
      cpu[$name]+="$(awk -v u="$u" -v s="$s" 'BEGIN { printf "%.2f", u + s }') "
      line+=" $name $(awk -v f="$frames" -v w="$w" 'BEGIN { printf "%.2f", f / w }') frames/s ($(awk -v u="$u" -v s="$s" 'BEGIN { printf "%.1f", u + s }') s)"
    done
    echo "$line"
  done
  for name in "${names[@]}"; do
    echo "median $name: $(median "${rate[$name]}") frames/s, $(median "${cpu[$name]}") s of processor time"
  done
}
