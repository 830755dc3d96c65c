#!/usr/bin/env bash
# The accuracy evaluation in one command: set-up, release build, corpus,
# comparisons and report (build/eval/SIZE/accuracy.md and accuracy.png).
# Options go to eval.py (--size large, --jobs N, --publish docs, --quaverly
# PATH to evaluate another build; --help lists them).
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
source "$root/scripts/lib/prelude.sh"
top_level
quaverly_done_message="done: the report is in build/eval (docs/accuracy.md when run with --publish docs)."
stage "set-up"
"$root/tools/eval/setup.sh"
if [[ " $* " != *" --quaverly"* ]]; then
  stage "release build"
  "$root/scripts/setup.sh" >&2
  "$root/scripts/build.sh" release >&2
fi
stage "evaluation"
# Debian's Python, which has the packages set-up installed.
/usr/bin/python3 "$root/tools/eval/eval.py" "$@"
