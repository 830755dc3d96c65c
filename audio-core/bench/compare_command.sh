#!/usr/bin/env bash
# The comparison commands end to end on generated MP3s:
#   1. `quaverly compare` of two 4-minute songs (B is A three semitones up
#      and ten per cent faster): its own stage times (--timings), wall time
#      and peak resident memory; then the same with --clips, which also
#      makes the three transposed clips;
#   2. `quaverly compare` of two 10-minute songs: wall time and peak memory;
#   3. `quaverly batch` of 20 four-minute variants against one reference.
# The music is the demo chord loop with a tune, repeated to length.
# Usage: compare_command.sh [THREADS]   (default: one per processor)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
threads="${1:-$(nproc)}"
bin="${QUAVERLY_BIN:-$root/build/release/quaverly}"
[[ -x "$bin" ]] || "$root/scripts/build.sh" release >/dev/null
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

"$bin" demo similar "$work" >/dev/null
loop="$work/Demo_Track_A_C_Major.wav"

source "$root/audio-core/bench/songs.sh"

# Runs a command under GNU time; prints "wall_s peak_mb" on standard output
# and leaves the command's standard error in $work/stderr.txt.
measure() {
  /usr/bin/time -f '%e %M' -o "$work/time.txt" "$@" >/dev/null 2>"$work/stderr.txt"
  awk '{printf "%.2f %.0f\n", $1, $2 / 1024}' "$work/time.txt"
}

echo "Generating the songs..." >&2
make_song "$work/a4.mp3" 240 0 1.0
make_song "$work/b4.mp3" 240 3 1.1
make_song "$work/a10.mp3" 600 0 1.0
make_song "$work/b10.mp3" 600 3 1.1
mkdir -p "$work/batch"
for i in $(seq 1 20); do
  semitones=$(( (i % 7) - 3 ))
  tempo=$(awk -v i="$i" 'BEGIN {printf "%.2f", 0.9 + 0.01 * i}')
  make_song "$work/batch/song$i.mp3" 240 "$semitones" "$tempo"
done

echo "compare, two 4-minute MP3s, $threads threads:"
read -r wall peak < <(measure "$bin" compare "$work/a4.mp3" "$work/b4.mp3" --json --timings --threads "$threads")
sed 's/^/  /' "$work/stderr.txt"
echo "  wall ${wall} s, peak resident memory ${peak} MB"

echo "compare with --clips (the five clips made and written), $threads threads:"
read -r wall peak < <(measure "$bin" compare "$work/a4.mp3" "$work/b4.mp3" --json --clips "$work/clips" --threads "$threads")
echo "  wall ${wall} s, peak resident memory ${peak} MB"

echo "compare, two 10-minute MP3s, $threads threads:"
read -r wall peak < <(measure "$bin" compare "$work/a10.mp3" "$work/b10.mp3" --json --threads "$threads")
echo "  wall ${wall} s, peak resident memory ${peak} MB"

echo "batch, 20 four-minute MP3s against one, $threads threads:"
read -r wall peak < <(measure "$bin" batch "$work/a4.mp3" "$work/batch" --csv "$work/batch.csv" --threads "$threads")
rows=$(($(wc -l <"$work/batch.csv") - 2))  # after the reference and header lines
echo "  wall ${wall} s for ${rows} rows, peak resident memory ${peak} MB"
