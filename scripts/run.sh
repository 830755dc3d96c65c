#!/usr/bin/env bash
# Sets everything up and runs the main job: write the demo pair and compare
# its two tracks.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/lib/prelude.sh"
top_level
quaverly_done_message="done: the report above compares the demo pair; compare your own files with build/release/quaverly compare A B."
work="$(mktemp -d)"
trap 'rm -rf "$work"; quaverly_summary "$?"' EXIT
# Set-up and build messages go to standard error, ahead of the report.
stage "set-up"
"$root/scripts/setup.sh" >&2
stage "release build"
"$root/scripts/build.sh" release >&2
stage "demo comparison"
# The built-in demo pair (the same chord loop in C and in E), compared.
"$root/build/release/quaverly" demo similar "$work" >/dev/null
"$root/build/release/quaverly" compare "$work/Demo_Track_A_C_Major.wav" "$work/Demo_Track_B_E_Major_Transposed.wav"
