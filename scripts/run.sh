#!/usr/bin/env bash
# Sets everything up and runs the main job: write the demo pair and report
# what the engine measures in each track.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
"$root/scripts/build.sh" release
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# The built-in demo pair (the same chord loop in C and in E), each measured.
"$root/build/release/quaverly" demo similar "$work" >/dev/null
for track in "$work"/*.wav; do
  "$root/build/release/quaverly" analyse "$track"
  echo
done
