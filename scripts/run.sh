#!/usr/bin/env bash
# Sets everything up and runs the main job: decode a generated two-tone
# file and report what the engine found in it.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
"$root/scripts/build.sh" release
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
ffmpeg -nostdin -y -v error -f lavfi -i "sine=f=440:d=10:r=44100" -f lavfi -i "sine=f=660:d=10:r=44100" \
  -filter_complex "[0][1]join=inputs=2:channel_layout=stereo" -c:a libmp3lame "$work/demo.mp3"
"$root/build/release/quaverly" info "$work/demo.mp3"
