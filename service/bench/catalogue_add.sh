#!/usr/bin/env bash
# `quaverly catalogue add` throughput: COUNT four-minute MP3s made from the
# demo chord loop (each in its own key and tempo, so each is a new song)
# measured into a fresh SQLite catalogue, then the same folder again (every
# file skipped by its digest). Prints the command's own songs-a-minute line,
# wall time and peak resident memory of each run.
# Usage: catalogue_add.sh [COUNT] [THREADS]   (defaults: 10, one per processor)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
count="${1:-10}"
threads="${2:-$(nproc)}"
bin="${QUAVERLY_BIN:-$root/build/release/quaverly}"
[[ -x "$bin" ]] || "$root/scripts/build.sh" release --target quaverly >/dev/null
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

"$bin" demo similar "$work" >/dev/null
loop="$work/Demo_Track_A_C_Major.wav"
source "$root/audio-core/bench/songs.sh"

echo "Generating $count songs..." >&2
mkdir -p "$work/songs"
for i in $(seq 1 "$count"); do
  semitones=$(( (i % 11) - 5 ))
  tempo=$(awk -v i="$i" 'BEGIN {printf "%.3f", 0.85 + 0.013 * i}')
  make_song "$work/songs/Demo Artist - Song $i.mp3" 240 "$semitones" "$tempo"
done

for run in "first run" "again (all skipped)"; do
  /usr/bin/time -f '%e %M' -o "$work/time.txt" env QUAVERLY_DATA_DIR="$work/data" \
    "$bin" catalogue add "$work/songs" --threads "$threads" 2>/dev/null >"$work/out.txt"
  read -r wall peak <"$work/time.txt"
  echo "$run, $threads threads: $(cat "$work/out.txt"); wall ${wall} s, peak resident memory $((peak / 1024)) MB"
done
