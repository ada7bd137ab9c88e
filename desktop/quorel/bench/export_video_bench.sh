#!/usr/bin/env bash
# Times the video export of a one-layer timeline (a 1080p60 H.264 screen
# recording and a WAV, the screen fullscreen at 1920 x 1080) through
# `quorel-tasks` in a task-worker process, and, in the same run, the ffmpeg
# command that makes the same file: H.264 at 30 Mb/s with the encoder's
# preset and threads (it leaves libx264's preset, medium, and its threads,
# as many as the machine has, as they are), AAC mono 48 kHz at 180 kb/s. The last line prints both
# times and the export's speed as a fraction of ffmpeg's: the medians of
# rounds that run the two one after the other, so that a busy machine weighs
# on both alike.
#
#   desktop/quorel/bench/export_video_bench.sh [build dir] [seconds] [rounds]
#
# Defaults: build/bench (an optimised build with the tests: the test binary
# prints the export's request line), 10 seconds of media, 3 rounds.
set -euo pipefail

build=${1:-build/bench}
seconds=${2:-10}
rounds=${3:-3}
for program in quorel quorel-tasks quorel-export-video-tests; do
  [[ -x $build/bin/$program ]] || { echo "no $program in $build/bin" >&2; exit 2; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
media=$work/media
mkdir -p "$media"
ffmpeg -nostdin -loglevel error -y -f lavfi -i "testsrc2=size=1920x1080:rate=60" -t "$seconds" \
  -c:v libx264 -pix_fmt yuv420p "$media/screen.mp4"
ffmpeg -nostdin -loglevel error -y -f lavfi -i "sine=frequency=440:sample_rate=48000" -t "$seconds" \
  -ac 1 "$media/mic.wav"

line=$(QUOREL_EXPORT_MEDIA=$media QUOREL_EXPORT_OUTPUT=$work/export.mp4 QUOREL_EXPORT_SECONDS=$seconds \
  "$build/bin/quorel-export-video-tests" --gtest_filter='ExportVideoDriver.*' |
  grep '^export_video ')

now_ns() { date +%s%N; }

export_runs=()
ffmpeg_runs=()
for ((round = 0; round < rounds; round++)); do
  rm -rf "$work/home" "$work/export.mp4"
  mkdir -p "$work/home"
  begin=$(now_ns)
  env -u QUOREL_EXECUTION_SCOPE -u QUOREL_LOG_SESSION_ID -u QUOREL_CRASH_REPORT_ENDPOINT \
    HOME="$work/home" XDG_DATA_HOME="$work/home/data" NO_COLOR=1 \
    "$build/bin/quorel-tasks" <<<"$line" >"$work/tasks.out" 2>&1
  end=$(now_ns)
  if ! grep -q '^result 1 {"type":"ExportVideoTaskResult"}' "$work/tasks.out"; then
    echo "the export failed:" >&2
    cat "$work/tasks.out" >&2
    exit 1
  fi
  export_runs+=($(((end - begin) / 1000000)))

  begin=$(now_ns)
  ffmpeg -nostdin -loglevel error -y -i "$media/screen.mp4" -i "$media/mic.wav" -map 0:v -map 1:a \
    -vf fps=60,scale=1920:1080,format=yuv420p -c:v libx264 -b:v 30M -preset medium -threads 0 \
    -c:a aac -b:a 180k -ar 48000 -ac 1 "$work/ffmpeg.mp4"
  end=$(now_ns)
  ffmpeg_runs+=($(((end - begin) / 1000000)))
  echo "round $((round + 1)): export ${export_runs[-1]} ms, ffmpeg ${ffmpeg_runs[-1]} ms"
done

median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
export_ms=$(median "${export_runs[@]}")
ffmpeg_ms=$(median "${ffmpeg_runs[@]}")

frames=$(ffprobe -v error -select_streams v:0 -show_entries stream=nb_frames -of csv=p=0 "$work/export.mp4")
echo "median: export ${export_ms} ms (${frames} frames), ffmpeg ${ffmpeg_ms} ms," \
  "speed ratio $(awk -v e="$export_ms" -v f="$ffmpeg_ms" 'BEGIN { printf "%.2f", f / e }')"
