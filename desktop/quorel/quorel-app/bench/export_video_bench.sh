#!/usr/bin/env bash
# Times the video export through `quorel-tasks` in a task-worker process and,
# in the same run, the ffmpeg command that makes the same file, for two
# timelines of 1920 x 1080 at 60 frames a second:
# - one layer: a 1080p60 H.264 screen recording full-frame, and a WAV;
# - two layers: the same screen with a 720p30 camera recording in the
#   camera's corner box (288 x 288 at 1594, 754, rounded, with a shadow),
#   which the command lays out with crop and scale, and draws as the export
#   does: the corners cut by a mask, the box over its blurred shadow (both
#   pictures made once, before the rounds).
# Both: H.264 at 30 Mb/s with the encoder's preset and threads (it leaves
# libx264's preset, medium, and its threads, as many as the machine has, as
# they are), AAC mono 48 kHz at 180 kb/s. Each case prints its rounds, which
# run the two one after the other so that a busy machine weighs on both
# alike, with their ratios; then the medians of wall time (from the tool's
# start to its end, and from the export's request to its result) and of CPU
# time (user + system of the process and its children), the export's over
# the command's, both files' sizes, the libx264 settings in which the two
# files differ, if any, and the medians of the rounds' own ratios, which the
# host's changing speed moves less than the ratios of the medians.
# Every case runs twice: on five processors and on all the script may use,
# both sides bound to the same ones (`taskset`): libx264's threads follow
# the processors it is given, and so do the gaps between the two.
#
#   desktop/quorel/quorel-app/bench/export_video_bench.sh [build dir] [seconds] [rounds]
#
# Defaults: build/bench (an optimised build with the tests: the test binary
# prints the export's request line), 10 seconds of media, 3 rounds. The five
# processors are the first five the script may use, or those of
# QUOREL_BENCH_FIVE_CPUS (a `taskset -c` list, e.g. 8-12) on a shared machine;
# QUOREL_BENCH_LAYERS=2 runs the two-layer case alone, QUOREL_BENCH_PROCESSORS=five
# (or all) one of the two processor counts.
set -euo pipefail

build=${1:-build/bench}
seconds=${2:-10}
rounds=${3:-3}
for program in quorel quorel-tasks quorel-export-video-tests; do
  [[ -x $build/bin/$program ]] || { echo "no $program in $build/bin" >&2; exit 2; }
done

# The processors this process may use, one a line.
allowed_cpus() {
  local range
  for range in $(grep -m1 '^Cpus_allowed_list:' /proc/self/status | cut -f2 | tr ',' ' '); do
    if [[ $range == *-* ]]; then seq "${range%-*}" "${range#*-}"; else echo "$range"; fi
  done
}
mapfile -t cpus < <(allowed_cpus)
((${#cpus[@]} >= 5)) || { echo "five processors are needed, ${#cpus[@]} are allowed" >&2; exit 2; }
five=${QUOREL_BENCH_FIVE_CPUS:-$(IFS=,; echo "${cpus[*]:0:5}")}
all=$(IFS=,; echo "${cpus[*]}")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ffmpeg -nostdin -loglevel error -y -f lavfi -i "testsrc2=size=1920x1080:rate=60" -t "$seconds" \
  -c:v libx264 -pix_fmt yuv420p "$work/screen.mp4"
ffmpeg -nostdin -loglevel error -y -f lavfi -i "testsrc=size=1280x720:rate=30" -t "$seconds" \
  -c:v libx264 -pix_fmt yuv420p "$work/camera.mp4"
ffmpeg -nostdin -loglevel error -y -f lavfi -i "sine=frequency=440:sample_rate=48000" -t "$seconds" \
  -ac 1 "$work/mic.wav"

# The camera's box as the export draws it: corners of 1 % of the long side
# (19 px) and the layers' shadow, 20 px down, a Gaussian of sigma 20, black
# at 100/255. The mask is the box's coverage; the shadow is the mask blurred,
# in a square 3 sigma larger on every side.
corner='255*clip(19.5-hypot(max(0\,max(19-(X+0.5)\,(X+0.5)-269))\,max(0\,max(19-(Y+0.5)\,(Y+0.5)-269)))\,0\,1)'
ffmpeg -nostdin -loglevel error -y -f lavfi -i "color=black:s=288x288,format=gray" -frames:v 1 \
  -vf "geq=lum='$corner'" "$work/mask.png"
ffmpeg -nostdin -loglevel error -y -i "$work/mask.png" -frames:v 1 -filter_complex \
  "[0:v]pad=408:408:60:60:black,gblur=sigma=20,lut=y=val*100/255[alpha];color=black:s=408x408,format=rgba[black];\
[black][alpha]alphamerge" "$work/shadow.png"

source "$(dirname "$0")/export_bench_support.sh"

# libx264 writes its settings into the stream, one a word: a comparison is
# fair only when both files were made with the same ones.
x264_settings() { strings -n 20 "$1" | grep -m1 -o 'x264 - core.*' | sed 's/.*options: //' | tr ' ' '\n'; }

# The tool stands in for the application, which runs already when the user
# asks for an export: a first request it answers (an echo) starts it before
# the export's clock, which stops at the result the tool reports. The tool's
# end comes later, after its workers' shutdown and the service's fixed wait
# after a success (300 ms); it is timed from the tool's start.
readonly warm_up='debug_echo {"type":"DebugEchoTaskArgs","text":"ready","delay_ms":0,"updates":0,"crash":false}'
export_task() {
  rm -f "$work/export.mp4" "$work/requested.at" "$work/result.at"
  local from to out pid
  coproc tasks { run_tasks "$build"; }
  pid=$tasks_PID
  # Copies: bash closes the coprocess's own ends when it reaps it, and the
  # tool's input ends only when no end is left open.
  exec {from}<&"${tasks[0]}" {to}>&"${tasks[1]}" {tasks[1]}>&- {tasks[0]}<&-
  printf '%s\n' "$warm_up" >&"$to"
  while IFS= read -r out <&"$from"; do
    case $out in
      'result 1 '*)
        echo "$EPOCHREALTIME" >"$work/requested.at"
        printf '%s\n' "$line" >&"$to"
        ;;
      # The export's answer, or the echo's failure: the tool's input ends,
      # and a failure shows in its output below.
      'result 2 '* | 'error 2 '* | 'error 1 '*)
        echo "$EPOCHREALTIME" >"$work/result.at"
        exec {to}>&-
        ;;
    esac
    printf '%s\n' "$out"
  done
  exec {from}<&-
  wait "$pid"
}
result_ms() { awk '{ printf "%d\n", ($2 - $1) * 1000 }' <<<"$(cat "$work/requested.at") $(cat "$work/result.at")"; }

for processors in ${QUOREL_BENCH_PROCESSORS:-five all}; do
  if [[ $processors == five ]]; then on=$five; else on=$all; fi
  # This shell's processors, which every program it starts from here on takes.
  taskset -cp "$on" $$ >/dev/null
  count=$(nproc)
  for layers in ${QUOREL_BENCH_LAYERS:-1 2}; do
    case_name="$count processors, $layers layer(s)"
    media=$work/media-$layers
    mkdir -p "$media"
    ln -sf "$work/screen.mp4" "$work/mic.wav" "$media/"
    filter=(-map 0:v -map 1:a -vf fps=60,scale=1920:1080,format=yuv420p)
    inputs=(-i "$media/screen.mp4" -i "$media/mic.wav")
    if ((layers == 2)); then
      ln -sf "$work/camera.mp4" "$media/"
      inputs+=(-i "$media/camera.mp4" -i "$work/shadow.png" -i "$work/mask.png")
      filter=(-filter_complex "[0:v]fps=60,scale=1920:1080[screen];[screen][3:v]overlay=1534:714[shaded];\
  [2:v]crop=720:720:280:0,scale=288:288,format=yuva420p[camera];[camera][4:v]alphamerge[rounded];\
  [shaded][rounded]overlay=1594:754:eof_action=pass,format=yuv420p[v]" -map "[v]" -map 1:a)
    fi
    line=$(QUOREL_EXPORT_MEDIA=$media QUOREL_EXPORT_OUTPUT=$work/export.mp4 QUOREL_EXPORT_SECONDS=$seconds \
      "$build/bin/quorel-export-video-tests" --gtest_filter='ExportVideoDriver.*' |
      grep '^export_video ')
    walls=() results=() cpus=() ffmpeg_walls=() ffmpeg_cpus=() paired_walls=() paired_results=() paired_cpus=()
    for ((round = 0; round < rounds; round++)); do
      read -r wall cpu < <(measure export_task)
      if ! grep -q '^result 2 {"type":"ExportVideoTaskResult"[,}]' "$work/run.out"; then
        echo "the export failed:" >&2
        cat "$work/run.out" >&2
        exit 1
      fi
      walls+=("$wall") cpus+=("$cpu") results+=("$(result_ms)")
      read -r wall cpu < <(measure ffmpeg -nostdin -loglevel error -y "${inputs[@]}" "${filter[@]}" \
        -c:v libx264 -b:v 30M -preset medium -threads 0 -c:a aac -b:a 180k -ar 48000 -ac 1 "$work/ffmpeg.mp4")
      ffmpeg_walls+=("$wall") ffmpeg_cpus+=("$cpu")
      paired_walls+=("$(ratio "${walls[-1]}" "$wall")") paired_results+=("$(ratio "${results[-1]}" "$wall")")
      paired_cpus+=("$(ratio "${cpus[-1]}" "$cpu")")
      echo "$case_name, round $((round + 1)): export ${walls[-1]} ms (the result ${results[-1]} ms after the request," \
        "CPU ${cpus[-1]} ms), ffmpeg ${ffmpeg_walls[-1]} ms (CPU ${ffmpeg_cpus[-1]} ms); export / ffmpeg:" \
        "wall ${paired_walls[-1]} (from the request to the result ${paired_results[-1]}), CPU ${paired_cpus[-1]}"
    done
    wall=$(median "${walls[@]}") result=$(median "${results[@]}") cpu=$(median "${cpus[@]}")
    ffmpeg_wall=$(median "${ffmpeg_walls[@]}") ffmpeg_cpu=$(median "${ffmpeg_cpus[@]}")
    frames=$(ffprobe -v error -select_streams v:0 -show_entries stream=nb_frames -of csv=p=0 "$work/export.mp4")
    differing=$(diff <(x264_settings "$work/export.mp4") <(x264_settings "$work/ffmpeg.mp4") | grep '^[<>]' | tr '\n' ' ' || true)
    echo "$case_name, libx264 settings: ${differing:-the same in both}"
    echo "$case_name, median: export ${wall} ms (the result ${result} ms after the request), CPU ${cpu} ms (${frames} frames," \
      "$(stat -c %s "$work/export.mp4") bytes); ffmpeg ${ffmpeg_wall} ms, CPU ${ffmpeg_cpu} ms" \
      "($(stat -c %s "$work/ffmpeg.mp4") bytes); export / ffmpeg: wall $(ratio "$wall" "$ffmpeg_wall")" \
      "(from the request to the result $(ratio "$result" "$ffmpeg_wall")), CPU $(ratio "$cpu" "$ffmpeg_cpu")"
    echo "$case_name, median of the rounds' own ratios: wall $(median "${paired_walls[@]}")" \
      "(from the request to the result $(median "${paired_results[@]}")), CPU $(median "${paired_cpus[@]}")"
  done
done
