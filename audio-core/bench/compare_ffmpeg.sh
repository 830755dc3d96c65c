#!/usr/bin/env bash
# Decode + resample to 22,050 Hz mono: `quaverly info` (which also hashes the
# file) beside `ffmpeg -i FILE -ac 1 -ar 22050 -f f32le -`, alternating runs,
# median processor time (user + system) of each, which a busy machine
# disturbs far less than wall time. Usage: compare_ffmpeg.sh [RUNS]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
runs="${1:-7}"
bin="${QUAVERLY_BIN:-$root/build/release/quaverly}"
[[ -x "$bin" ]] || "$root/scripts/build.sh" release >/dev/null
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

ffmpeg -nostdin -y -v error \
  -f lavfi -i "aevalsrc=0.2*sin(2*PI*220*t)+0.15*sin(2*PI*277.2*t)+0.1*sin(2*PI*329.6*t)|0.2*sin(2*PI*220*t)+0.1*sin(2*PI*440*t):s=44100:d=240" \
  -f lavfi -i "anoisesrc=c=pink:a=0.05:r=44100:d=240" -filter_complex amix=inputs=2 -ac 2 -c:a pcm_s16le "$work/source.wav"
ffmpeg -nostdin -y -v error -i "$work/source.wav" -c:a libmp3lame -b:a 192k "$work/track.mp3"
ffmpeg -nostdin -y -v error -i "$work/source.wav" -c:a flac "$work/track.flac"

# Processor seconds of one run of a command.
seconds() {
  local TIMEFORMAT='%U %S' t
  t=$({ time "$@" >/dev/null 2>&1; } 2>&1)
  awk -v t="$t" 'BEGIN {split(t, a, " "); print a[1] + a[2]}'
}
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

for f in track.mp3 track.flac; do
  ours=(); theirs=()
  for ((i = 0; i < runs; i++)); do
    ours+=("$(seconds "$bin" info "$work/$f")")
    theirs+=("$(seconds ffmpeg -nostdin -v error -threads 1 -i "$work/$f" -ac 1 -ar 22050 -f f32le -)")
  done
  q=$(printf '%s\n' "${ours[@]}" | median)
  m=$(printf '%s\n' "${theirs[@]}" | median)
  printf '%-11s quaverly info %.3f s   ffmpeg %.3f s   ratio %.2f\n' "$f" "$q" "$m" "$(awk -v q="$q" -v m="$m" 'BEGIN {print q / m}')"
done
