#!/usr/bin/env bash
# Times the recordings export through `quorel-tasks` in a task-worker process
# and, in the same run, the ffmpeg commands that encode the same files again,
# for one take of three recordings as the capture service writes them: a
# 1920 x 1080 screen at 60 frames a second and a 1280 x 720 camera at 30,
# both H.264 (ultrafast, a key frame each half second), and a mono 48 kHz
# WAV microphone. The camera and the microphone are joined into one file,
# the screen goes alone. Both sides: H.264 at 30 Mb/s with libx264's own
# preset (medium) and threads, AAC stereo 48 kHz at 180 kb/s; the commands
# run one after the other as the task's groups do. Each round runs the two
# sides one after the other so that a busy machine weighs on both alike;
# then the medians of wall and CPU time (user + system of the process and
# its children), the export's over the commands', and the files' sizes.
#
#   desktop/quorel/quorel-app/bench/export_recordings_bench.sh [build dir] [seconds] [rounds] [baseline build dir]
#
# Defaults: build/bench (an optimised build with the tests: the test binary
# prints the export's request line), a take of 60 seconds, 3 rounds. A
# baseline build (another commit's `quorel` and `quorel-tasks`) exports in
# each round too, before the others, and gets medians and ratios of its own.
set -euo pipefail

build=${1:-build/bench}
seconds=${2:-60}
rounds=${3:-3}
baseline=${4:-}
for program in quorel quorel-tasks quorel-export-video-tests; do
  [[ -x $build/bin/$program ]] || { echo "no $program in $build/bin" >&2; exit 2; }
done
for program in quorel quorel-tasks; do
  [[ -z $baseline || -x $baseline/bin/$program ]] || { echo "no $program in $baseline/bin" >&2; exit 2; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
media=$work/media
mkdir -p "$media" "$work/ffmpeg"
ffmpeg -nostdin -loglevel error -y -f lavfi -i "testsrc2=size=1920x1080:rate=60" -t "$seconds" \
  -c:v libx264 -preset ultrafast -g 30 -pix_fmt yuv420p "$media/screen.mp4"
ffmpeg -nostdin -loglevel error -y -f lavfi -i "testsrc=size=1280x720:rate=30" -t "$seconds" \
  -c:v libx264 -preset ultrafast -g 15 -pix_fmt yuv420p "$media/camera.mp4"
ffmpeg -nostdin -loglevel error -y -f lavfi -i "sine=frequency=440:sample_rate=48000" -t "$seconds" \
  -ac 1 "$media/mic.wav"

source "$(dirname "$0")/export_bench_support.sh"

# The export through the `quorel-tasks` of the build given.
export_task() {
  rm -rf "$work/export"
  run_tasks "$1" <<<"$line"
}

# Times the export of the build given; prints "wall_ms cpu_ms".
timed_export() {
  local times
  times=$(measure export_task "$1")
  if ! grep -q '^result 1 {"type":"ExportRecordingsTaskResult"' "$work/run.out"; then
    echo "the export of $1 failed:" >&2
    cat "$work/run.out" >&2
    exit 1
  fi
  echo "$times"
}

ffmpeg_reencode() {
  local encode=(-c:v libx264 -b:v 30M -preset medium -threads 0)
  ffmpeg -nostdin -loglevel error -y -i "$media/camera.mp4" -i "$media/mic.wav" -map 0:v -map 1:a "${encode[@]}" \
    -c:a aac -b:a 180k -ar 48000 -ac 2 "$work/ffmpeg/camera_mic.mp4" &&
    ffmpeg -nostdin -loglevel error -y -i "$media/screen.mp4" -map 0:v "${encode[@]}" "$work/ffmpeg/screen.mp4"
}

line=$(QUOREL_EXPORT_MEDIA=$media QUOREL_EXPORT_OUTPUT=$work/export QUOREL_EXPORT_SECONDS=$seconds \
  "$build/bin/quorel-export-video-tests" --gtest_filter='ExportRecordingsDriver.*' |
  grep '^export_recordings ')
walls=() cpus=() base_walls=() base_cpus=() ffmpeg_walls=() ffmpeg_cpus=()
for ((round = 0; round < rounds; round++)); do
  baseline_text=""
  if [[ -n $baseline ]]; then
    times=$(timed_export "$baseline")
    read -r wall cpu <<<"$times"
    base_walls+=("$wall") base_cpus+=("$cpu")
    baseline_text="baseline $wall ms (CPU $cpu ms), "
  fi
  times=$(timed_export "$build")
  read -r wall cpu <<<"$times"
  walls+=("$wall") cpus+=("$cpu")
  read -r wall cpu < <(measure ffmpeg_reencode)
  ffmpeg_walls+=("$wall") ffmpeg_cpus+=("$cpu")
  echo "round $((round + 1)): ${baseline_text}export ${walls[-1]} ms (CPU ${cpus[-1]} ms)," \
    "ffmpeg ${ffmpeg_walls[-1]} ms (CPU ${ffmpeg_cpus[-1]} ms)"
done
sizes() { find "$1" -type f -printf '%f %s bytes\n' | sort | paste -sd ',' | sed 's/,/, /g'; }
wall=$(median "${walls[@]}") cpu=$(median "${cpus[@]}")
ffmpeg_wall=$(median "${ffmpeg_walls[@]}") ffmpeg_cpu=$(median "${ffmpeg_cpus[@]}")
if [[ -n $baseline ]]; then
  base_wall=$(median "${base_walls[@]}") base_cpu=$(median "${base_cpus[@]}")
  echo "median: baseline ${base_wall} ms, CPU ${base_cpu} ms; baseline / ffmpeg: wall" \
    "$(ratio "$base_wall" "$ffmpeg_wall"), CPU $(ratio "$base_cpu" "$ffmpeg_cpu")"
fi
echo "median: export ${wall} ms, CPU ${cpu} ms ($(sizes "$work/export")); ffmpeg ${ffmpeg_wall} ms," \
  "CPU ${ffmpeg_cpu} ms ($(sizes "$work/ffmpeg")); export / ffmpeg: wall $(ratio "$wall" "$ffmpeg_wall")," \
  "CPU $(ratio "$cpu" "$ffmpeg_cpu")"
