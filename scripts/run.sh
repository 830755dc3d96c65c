#!/usr/bin/env bash
# Sets everything up and runs the main job: write the demo pair and compare
# its two tracks.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# Set-up and build messages go to standard error, ahead of the report.
"$root/scripts/setup.sh" >&2
"$root/scripts/build.sh" release >&2
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# The built-in demo pair (the same chord loop in C and in E), compared.
"$root/build/release/quaverly" demo similar "$work" >/dev/null
"$root/build/release/quaverly" compare "$work/Demo_Track_A_C_Major.wav" "$work/Demo_Track_B_E_Major_Transposed.wav"
