#!/usr/bin/env bash
# Writes the fuzz targets' seed corpora into DIR/<target>/: a fraction of a
# second of audio in every container and codec the decoder takes, and a
# small reference set cut from the shipped one.
#   usage: audio-core/fuzz/make_seeds.sh DIR
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
source "$root/scripts/lib/prelude.sh"
[[ $# -eq 1 ]] || { echo "usage: make_seeds.sh DIR" >&2; exit 2; }
out="$1"
mkdir -p "$out/decode_fuzz" "$out/cohort_fuzz"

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
