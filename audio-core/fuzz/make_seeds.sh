#!/usr/bin/env bash
# Writes the fuzz targets' seed corpora into DIR/<target>/: a fraction of a
# second of audio in every container and codec the decoder takes, a small
# reference set cut from the shipped one, and a few records of the helpers'
# binary encoding.
#   usage: audio-core/fuzz/make_seeds.sh DIR
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
source "$root/scripts/lib/prelude.sh"
[[ $# -eq 1 ]] || { echo "usage: make_seeds.sh DIR" >&2; exit 2; }
out="$1"
mkdir -p "$out/decode_fuzz" "$out/cohort_fuzz" "$out/encoding_fuzz"

tone=(-f lavfi -i "sine=frequency=440:sample_rate=8000:duration=0.15")
stereo=(-f lavfi -i "sine=frequency=330:sample_rate=11025:duration=0.15" -ac 2)
encode() { local name="$1"; shift; ffmpeg -v error -y "$@" "$out/decode_fuzz/$name"; }
encode s16.wav "${tone[@]}" -c:a pcm_s16le
encode u8.wav "${tone[@]}" -c:a pcm_u8
encode f32.wav "${stereo[@]}" -c:a pcm_f32le
encode alaw.wav "${tone[@]}" -c:a pcm_alaw
encode adpcm.wav "${tone[@]}" -c:a adpcm_ima_wav
encode s24.aiff "${stereo[@]}" -c:a pcm_s24be
encode tone.mp3 "${tone[@]}" -c:a libmp3lame -b:a 32k
encode tone.flac "${stereo[@]}" -c:a flac
encode tone.ogg "${tone[@]}" -c:a libvorbis
encode tone.opus "${tone[@]}" -ar 48000 -c:a libopus -b:a 16k
encode tone.m4a "${tone[@]}" -c:a aac -b:a 32k
encode alac.caf "${tone[@]}" -c:a alac

# The reference set: its header with a count of 3, then its first 3 records
# (u8 name length, name, u16 frame count, 12 bytes a frame; little-endian).
cohort="$root/assets/cohort.bin"
offset=6
for _ in 1 2 3; do
  name_len=$(od -An -tu1 -j"$offset" -N1 "$cohort" | tr -d ' ')
  offset=$((offset + 1 + name_len))
  frames=$(od -An -tu1 -j"$offset" -N2 "$cohort" | awk '{ print $1 + 256 * $2 }')
  offset=$((offset + 2 + 12 * frames))
done
{ printf 'QVC1\003\000'; dd if="$cohort" iflag=skip_bytes,count_bytes skip=6 count=$((offset - 6)) status=none; } >"$out/cohort_fuzz/three.bin"
printf 'QVC1\001\000\004Song\002\000ABCDEFGHIJKLMNOPQRSTUVWX' >"$out/cohort_fuzz/tiny.bin"

# Records of the helpers' encoding (encoding.hpp), byte by byte: varints,
# zigzagged shifts, floats as little-endian bit patterns.
bytes() { local b; for b in "$@"; do printf "\\x$b"; done; }
zeros() { head -c "$1" /dev/zero; }
one=(00 00 80 3F)  # 1.0f
enc="$out/encoding_fuzz"
# Jobs: chance passages at speeds 1.0 and 1.2 over shifts -6..5; an
# alignment of frames 0..128 against 10..138 at shift -3; the melody at
# shift -4; the shared-recording search.
bytes 00 02 "${one[@]}" 9A 99 99 3F 0B 0C >"$enc/job_chance.bin"
bytes 02 00 80 01 0A 8A 01 05 >"$enc/job_alignment.bin"
bytes 03 07 01 "${one[@]}" >"$enc/job_melody.bin"
bytes 04 >"$enc/job_shared.bin"
# Results: one passage; alignment measures; a melody analysis with its
# window; a detected shared recording.
bytes 00 01 00 41 05 46 00 00 40 3F 00 00 60 40 03 >"$enc/result_passages.bin"
bytes 01 00 00 40 3F 00 00 00 3F "${one[@]}" 00 00 80 3E >"$enc/result_alignment.bin"
{
  bytes 02 01 00 00 80 3F 00 00 A0 40 00 00 00 40 00 00 C0 40 00 00 A0 42
  bytes 15; printf '0:01-0:05 / 0:02-0:06'
  bytes 03 66 66 66 3F 00 00 48 42 00 00 A0 42 00 00 90 42 00 00 20 42
} >"$enc/result_melody.bin"
bytes 03 01 "${one[@]}" 1E 00 40 05 45 "${one[@]}" 00 00 00 00 >"$enc/result_sample.bin"
# A two-frame track record with every field filled.
{
  bytes 00 00 40 40 C4 D8 02 02 08; printf '9f86d081'; bytes 02      # 3 s, 44.1 kHz, stereo, digest, 2 frames
  bytes 02 "${one[@]}"; zeros 44; zeros 36; bytes "${one[@]}"; zeros 8  # chroma: C, then A
  bytes 01 00 02 00 00 00 00 00 00 40 40 00 00 40 40                    # one section
  bytes 01 00 00 F0 42 02 00 00 00 3F "${one[@]}" 01 "${one[@]}"        # its rhythm
  bytes 01; zeros 104; bytes 00 00 DC 43 00 00 5C 44 04; printf 'warm'; zeros 128  # its timbre
  bytes 03 02 00 00 00 00 "${one[@]}" 02 "${one[@]}" 00 00 00 00 00     # band onsets
  bytes 02 00 01 02 01 00 00 8A 42 00 02 00 28 01 AC 02                 # beats, melody, landmarks
} >"$enc/features.bin"
