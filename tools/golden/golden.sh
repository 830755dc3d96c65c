#!/usr/bin/env bash
# Writes what the command line makes of a fixed set of pairs into OUT, so
# two builds can be compared byte for byte with `diff -r OUT1 OUT2`: the
# JSON report of `compare` (1 and 2 threads), its progress lines, its
# clips, the folder check's CSV and the `clips` command's files.
# Pairs: both demo pairs, two 4-minute MP3s (B three semitones up and ten
# per cent faster) and, when Debian's singularity-music is installed (the
# accuracy evaluation's set-up installs it), real recordings: one against a
# copy moved two semitones up and five per cent faster, and two unrelated
# pieces. Inputs are made once into INPUTS and reused.
# Usage: golden.sh INPUTS OUT   (QUAVERLY_BIN: the program, default build/release/quaverly)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
[[ $# -eq 2 ]] || { echo "usage: golden.sh INPUTS OUT" >&2; exit 2; }
inputs="$1"
out="$2"
bin="${QUAVERLY_BIN:-$root/build/release/quaverly}"
music=/usr/share/games/singularity/music
mkdir -p "$inputs" "$out"

# A file of SECS seconds from SRC, moved by SEMITONES and played at TEMPO,
# as a 192 kbit/s stereo MP3 at 44.1 kHz.
make_song() {
  local src="$1" out_file="$2" secs="$3" semitones="$4" tempo="$5" rate speed
  [[ -f "$out_file" ]] && return
  rate=$(awk -v s="$semitones" 'BEGIN {printf "%d", 44100 * 2 ^ (s / 12)}')
  speed=$(awk -v s="$semitones" -v t="$tempo" 'BEGIN {printf "%.6f", t / 2 ^ (s / 12)}')
  ffmpeg -nostdin -y -v error -stream_loop -1 -i "$src" -t "$secs" \
    -af "aresample=44100,asetrate=$rate,aresample=44100,atempo=$speed" -ac 2 -c:a libmp3lame -b:a 192k "$out_file"
}

if [[ ! -f "$inputs/demo/Demo_Track_A_C_Major.wav" ]]; then
  "$bin" demo similar "$inputs/demo" >/dev/null
  "$bin" demo different "$inputs/demo" >/dev/null
fi
make_song "$inputs/demo/Demo_Track_A_C_Major.wav" "$inputs/a4.mp3" 240 0 1.0
make_song "$inputs/demo/Demo_Track_A_C_Major.wav" "$inputs/b4.mp3" 240 3 1.1
pairs=(
  "similar $inputs/demo/Demo_Track_A_C_Major.wav $inputs/demo/Demo_Track_B_E_Major_Transposed.wav"
  "different $inputs/demo/Demo_Distinct_A_Bells_148bpm.wav $inputs/demo/Demo_Distinct_B_SubBass_91bpm.wav"
  "mp3 $inputs/a4.mp3 $inputs/b4.mp3"
)
if [[ -d "$music" ]]; then
  cp -n "$music/Awakening.ogg" "$inputs/awakening.ogg"
  cp -n "$music/Coherence.ogg" "$inputs/coherence.ogg"
  cp -n "$music/Deprecation.ogg" "$inputs/deprecation.ogg"
  make_song "$inputs/awakening.ogg" "$inputs/awakening_moved.mp3" 150 2 1.05
  pairs+=("real_cover $inputs/awakening.ogg $inputs/awakening_moved.mp3"
          "real_unrelated $inputs/coherence.ogg $inputs/deprecation.ogg")
fi

for pair in "${pairs[@]}"; do
  read -r name a b <<<"$pair"
  for threads in 1 2; do
    "$bin" compare "$a" "$b" --json --threads "$threads" --progress json --clips "$out/$name.t$threads.clips" \
      >"$out/$name.t$threads.json" 2>"$out/$name.t$threads.progress"
  done
done
# The folder check: every input against the first demo track.
"$bin" batch "$inputs/demo/Demo_Track_A_C_Major.wav" "$inputs" --csv "$out/batch.csv" 2>&1 | sort >"$out/batch.stderr"
"$bin" clips "$inputs/a4.mp3" "$inputs/b4.mp3" --window 10,40,12,41 --shift -3 --tempo-a 120 --tempo-b 132 \
  "$out/clips_command" --json | sed "s|$out/||g" >"$out/clips_command.json"
# A track that does not decode, first as A and then as B: the failure text
# and the progress before it.
printf 'just some words\n' >"$inputs/notes.txt"
for threads in 1 2; do
  for order in "notes.txt demo/Demo_Track_A_C_Major.wav a" "demo/Demo_Track_A_C_Major.wav notes.txt b"; do
    read -r a b which <<<"$order"
    status=0
    "$bin" compare "$inputs/$a" "$inputs/$b" --json --threads "$threads" --progress json \
      >"$out/fail_$which.t$threads.json" 2>"$out/fail_$which.t$threads.progress" || status=$?
    echo "exit $status" >>"$out/fail_$which.t$threads.progress"
  done
done
