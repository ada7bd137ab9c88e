# The export benchmarks' shared steps; sourced with $work set to their
# scratch folder.

# Prints "wall_ms cpu_ms" of the command (user + system of it and its
# children); its output goes to $work/run.out.
measure() {
  local TIMEFORMAT='%R %U %S' times
  times=$({ time "$@" >"$work/run.out" 2>&1; } 2>&1)
  awk '{ printf "%d %d\n", $1 * 1000, ($2 + $3) * 1000 }' <<<"$times"
}
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# Runs the requests of standard input through the `quorel-tasks` of the
# build given, in a home of its own.
run_tasks() {
  rm -rf "$work/home"
  mkdir -p "$work/home"
  env -u QUOREL_EXECUTION_SCOPE -u QUOREL_LOG_SESSION_ID -u QUOREL_CRASH_REPORT_ENDPOINT \
    HOME="$work/home" XDG_DATA_HOME="$work/home/data" NO_COLOR=1 \
    "$1/bin/quorel-tasks"
}
