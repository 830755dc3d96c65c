#!/usr/bin/env bash
# Sets everything up and runs the main job: write the demo pair and compare
# its two tracks on the command line, then build the page and serve it on
# this machine (port QUAVERLY_PORT, 8080 by default) until interrupted.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/lib/prelude.sh"
top_level
quaverly_done_message="done: the report above compares the demo pair; compare your own files with build/release/quaverly compare A B, or in the page (scripts/run.sh serves it)."
work="$(mktemp -d)"
trap 'rm -rf "$work"; quaverly_summary "$?"' EXIT
# Set-up and build messages go to standard error, ahead of the report.
stage "set-up"
"$root/scripts/setup.sh" >&2
stage "release build"
# Only what the main job runs; the test command builds the tests and
# benchmarks.
"$root/scripts/build.sh" release --target quaverly >&2
stage "demo comparison"
# The built-in demo pair (the same chord loop in C and in E), compared.
"$root/build/release/quaverly" demo similar "$work" >/dev/null
"$root/build/release/quaverly" compare "$work/Demo_Track_A_C_Major.wav" "$work/Demo_Track_B_E_Major_Transposed.wav"
stage "page build"
"$root/scripts/page-build.sh" >&2
stage "serving the page"
say "open the address below in a browser; Ctrl-C stops the server"
"$root/build/release/quaverly" serve --port "${QUAVERLY_PORT:-8080}"
