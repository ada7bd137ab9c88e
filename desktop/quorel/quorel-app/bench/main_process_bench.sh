#!/usr/bin/env bash
# Times the headless main process: from its start until its main listener's
# socket exists, and from SIGTERM until it has exited.
#
#   desktop/quorel/quorel-app/bench/main_process_bench.sh [path/to/quorel] [runs]
#
# Defaults: build/release/bin/quorel, 20 runs. Each run gets a fresh home.
set -euo pipefail

quorel=${1:-build/release/bin/quorel}
runs=${2:-20}
[[ -x $quorel ]] || { echo "no executable at $quorel" >&2; exit 2; }

now_ns() { date +%s%N; }

start_ms=()
stop_ms=()
for ((i = 0; i < runs; i++)); do
  home=$(mktemp -d)
  mkdir -m 700 "$home/run"
  socket="$home/data/quorel/ipc/prod-quorel_main.sock"
  begin=$(now_ns)
  env -u QUOREL_EXECUTION_SCOPE -u QUOREL_LOG_SESSION_ID -u QUOREL_CRASH_REPORT_ENDPOINT \
    HOME="$home" XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/run" QUOREL_HEADLESS=1 NO_COLOR=1 \
    "$quorel" main </dev/null >"$home/out" 2>&1 &
  pid=$!
  until [[ -S $socket ]]; do
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "run $i: the main process ended before listening:" >&2
      cat "$home/out" >&2
      exit 1
    fi
    sleep 0.002
  done
  listening=$(now_ns)
  # The listener comes first in start-up: a moment later the actors run, so
  # SIGTERM meets a started process.
  sleep 0.3
  term=$(now_ns)
  kill -TERM "$pid"
  status=0
  wait "$pid" || status=$?
  ended=$(now_ns)
  if [[ $status -ne 0 ]]; then
    echo "run $i: exit status $status" >&2
    cat "$home/out" >&2
    exit 1
  fi
  start_ms+=($(((listening - begin) / 1000000)))
  stop_ms+=($(((ended - term) / 1000000)))
  rm -rf "$home"
done

summary() {
  local name=$1
  shift
  printf '%s\n' "$@" | sort -n | awk -v name="$name" '
    { v[NR] = $1; sum += $1 }
    END { printf "%-22s runs %d  min %d ms  median %d ms  mean %.1f ms  max %d ms\n",
                 name, NR, v[1], v[int((NR + 1) / 2)], sum / NR, v[NR] }'
}
summary "start to listening" "${start_ms[@]}"
summary "SIGTERM to exit" "${stop_ms[@]}"
