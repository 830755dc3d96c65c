#!/usr/bin/env bash
# Runs the real Linux program's self-test under Xvfb: it loads the similar
# demo pair, analyses it and must exit 0 with "ok score …" on its standard
# output and in quaverly-selftest.txt of its temporary directory. A picture
# of the window, the last taken while it ran, is kept for people to look at
# (WINDOW_PNG).
#   usage: xvfb_selftest.sh PROGRAM WINDOW_PNG
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
source "$root/scripts/lib/prelude.sh"

# Inside the X server: start the program, take pictures of the window
# while it runs, wait for its own exit.
if [[ "${1:-}" == --inside ]]; then
  program="$2" picture="$3" work="$4" status=0 waited=0
  TMPDIR="$work/tmp" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" \
    QUAVERLY_SELFTEST=1 QUAVERLY_SELFTEST_EXIT=1 "$program" >"$work/out" 2>"$work/err" &
  pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    # Every third second: the last picture is the closest to the result.
    if ((waited % 3 == 2)) && ffmpeg -loglevel quiet -y -f x11grab -video_size 1280x860 -i "$DISPLAY" \
      -frames:v 1 -f image2 "$work/window.png" && kill -0 "$pid" 2>/dev/null; then
      mv "$work/window.png" "$picture"
    fi
    sleep 1
    waited=$((waited + 1))
    if ((waited > 660)); then kill "$pid"; echo "self-test still running after 11 minutes" >&2; fi
  done
  wait "$pid" || status=$?
  exit "$status"
fi

program="$1" picture="$2"
[[ -x "$program" ]] || die "no program at $program"
work="$(mktemp -d "${TMPDIR:-/tmp}/quaverly-desktop-selftest.XXXXXX")"
# The web view's helper processes may still be closing their files.
trap 'rm -rf "$work" 2>/dev/null || { sleep 2; rm -rf "$work"; }' EXIT
mkdir -p "$work/tmp" "$work/data" "$work/cache"

rm -f "$picture"
status=0
xvfb-run -a -s "-screen 0 1280x860x24" "${BASH_SOURCE[0]}" --inside "$program" "$picture" "$work" || status=$?
cat "$work/out"
if [[ "$status" -ne 0 ]]; then
  tail -n 40 "$work/err" >&2
  die "the self-test exited with $status"
fi
grep -q '^QUAVERLY SELFTEST: ok score [0-9.]*% in [0-9]* s, ' "$work/out" || die "no 'ok score' line on standard output"
grep -q '^QUAVERLY SELFTEST: ok score ' "$work/tmp/quaverly-selftest.txt" || die "no 'ok score' line in quaverly-selftest.txt"
[[ -s "$picture" ]] || die "no picture of the window was taken"
say "the window as it compared: $picture"
