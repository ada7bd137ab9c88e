#!/usr/bin/env bash
# Times the video export through `quorel-tasks` in a task-worker process and,
# in the same run, the ffmpeg command that makes the same file, for two
# timelines of 1920 x 1080 at 60 frames a second:
# - one layer: a 1080p60 H.264 screen recording full-frame, and a WAV;
# - two layers: the same screen with a 720p30 camera recording in the
#   camera's corner box (288 x 288 at 1594, 754, rounded, with a shadow),
#   which the command lays out with crop, scale and overlay.
# Both: H.264 at 30 Mb/s with the encoder's preset and threads (it leaves
# libx264's preset, medium, and its threads, as many as the machine has, as
# they are), AAC mono 48 kHz at 180 kb/s. Each case prints its rounds, which
# run the two one after the other so that a busy machine weighs on both
# alike, then the medians of wall time (to the tool's end, and to the result
# it reports) and of CPU time (user + system of the process and its
# children), the export's over the command's, both files' sizes, and the
# libx264 settings in which the two files differ, if any.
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
ffmpeg -nostdin -loglevel error -y -f lavfi -i "testsrc2=size=1920x1080:rate=60" -t "$seconds" \
  -c:v libx264 -pix_fmt yuv420p "$work/screen.mp4"
ffmpeg -nostdin -loglevel error -y -f lavfi -i "testsrc=size=1280x720:rate=30" -t "$seconds" \
  -c:v libx264 -pix_fmt yuv420p "$work/camera.mp4"
ffmpeg -nostdin -loglevel error -y -f lavfi -i "sine=frequency=440:sample_rate=48000" -t "$seconds" \
  -ac 1 "$work/mic.wav"

source "$(dirname "$0")/export_bench_support.sh"

# libx264 writes its settings into the stream, one a word: a comparison is
# fair only when both files were made with the same ones.
x264_settings() { strings -n 20 "$1" | grep -m1 -o 'x264 - core.*' | sed 's/.*options: //' | tr ' ' '\n'; }

# The export is done when the tool reports its result; the tool's end comes
# after its workers' shutdown, which takes the service's fixed wait after a
# success (300 ms). Both times are printed.
export_task() {
  rm -f "$work/export.mp4" "$work/result.at"
  echo "$EPOCHREALTIME" >"$work/start.at"
  run_tasks "$build" | while IFS= read -r out; do
    [[ $out == result* ]] && echo "$EPOCHREALTIME" >"$work/result.at"
    printf '%s\n' "$out"
  done
}
result_ms() { awk '{ printf "%d\n", ($2 - $1) * 1000 }' <<<"$(cat "$work/start.at") $(cat "$work/result.at")"; }

for layers in 1 2; do
  media=$work/media-$layers
  mkdir -p "$media"
  ln -sf "$work/screen.mp4" "$work/mic.wav" "$media/"
  filter=(-map 0:v -map 1:a -vf fps=60,scale=1920:1080,format=yuv420p)
  inputs=(-i "$media/screen.mp4" -i "$media/mic.wav")
  if ((layers == 2)); then
    ln -sf "$work/camera.mp4" "$media/"
    inputs+=(-i "$media/camera.mp4")
    filter=(-filter_complex "[0:v]fps=60,scale=1920:1080[screen];[2:v]crop=720:720:280:0,scale=288:288[camera];\
[screen][camera]overlay=1594:754:eof_action=pass,format=yuv420p[v]" -map "[v]" -map 1:a)
  fi
  line=$(QUOREL_EXPORT_MEDIA=$media QUOREL_EXPORT_OUTPUT=$work/export.mp4 QUOREL_EXPORT_SECONDS=$seconds \
    "$build/bin/quorel-export-video-tests" --gtest_filter='ExportVideoDriver.*' |
    grep '^export_video ')
  walls=() results=() cpus=() ffmpeg_walls=() ffmpeg_cpus=()
  for ((round = 0; round < rounds; round++)); do
    read -r wall cpu < <(measure export_task)
    if ! grep -q '^result 1 {"type":"ExportVideoTaskResult"}' "$work/run.out"; then
      echo "the export failed:" >&2
      cat "$work/run.out" >&2
      exit 1
    fi
    walls+=("$wall") cpus+=("$cpu") results+=("$(result_ms)")
    read -r wall cpu < <(measure ffmpeg -nostdin -loglevel error -y "${inputs[@]}" "${filter[@]}" \
      -c:v libx264 -b:v 30M -preset medium -threads 0 -c:a aac -b:a 180k -ar 48000 -ac 1 "$work/ffmpeg.mp4")
    ffmpeg_walls+=("$wall") ffmpeg_cpus+=("$cpu")
    echo "$layers layer(s), round $((round + 1)): export ${walls[-1]} ms (result at ${results[-1]} ms, CPU ${cpus[-1]} ms)," \
      "ffmpeg ${ffmpeg_walls[-1]} ms (CPU ${ffmpeg_cpus[-1]} ms)"
  done
  wall=$(median "${walls[@]}") result=$(median "${results[@]}") cpu=$(median "${cpus[@]}")
  ffmpeg_wall=$(median "${ffmpeg_walls[@]}") ffmpeg_cpu=$(median "${ffmpeg_cpus[@]}")
  frames=$(ffprobe -v error -select_streams v:0 -show_entries stream=nb_frames -of csv=p=0 "$work/export.mp4")
  differing=$(diff <(x264_settings "$work/export.mp4") <(x264_settings "$work/ffmpeg.mp4") | grep '^[<>]' | tr '\n' ' ' || true)
  echo "$layers layer(s), libx264 settings: ${differing:-the same in both}"
  echo "$layers layer(s), median: export ${wall} ms (result at ${result} ms), CPU ${cpu} ms (${frames} frames," \
    "$(stat -c %s "$work/export.mp4") bytes); ffmpeg ${ffmpeg_wall} ms, CPU ${ffmpeg_cpu} ms" \
    "($(stat -c %s "$work/ffmpeg.mp4") bytes); export / ffmpeg: wall $(ratio "$wall" "$ffmpeg_wall")" \
    "(to the result $(ratio "$result" "$ffmpeg_wall")), CPU $(ratio "$cpu" "$ffmpeg_cpu")"
done
