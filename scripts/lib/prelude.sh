# Sourced first by every script: strict mode, and no failure passes without
# a word. Any command that fails unexpectedly reports the script, the line
# and the command; `die` is for the failures a script foresees.
set -Eeuo pipefail

quaverly_script="${quaverly_script:-${0##*/}}"

say() { echo "$quaverly_script: $*" >&2; }
die() { say "error: $*"; exit 1; }

quaverly_on_error() {
  local status="$1" command="$2" file="${BASH_SOURCE[1]:-$0}" line="${BASH_LINENO[0]}"
  echo "$quaverly_script: ${file##*/}, line $line: '$command' failed (exit $status)" >&2
}
trap 'quaverly_on_error "$?" "$BASH_COMMAND"' ERR

# Runs a command as root: directly when we are root, else through sudo.
as_root() { if [[ $(id -u) -eq 0 ]]; then "$@"; else sudo "$@"; fi; }

# Runs a command with its output in a log; on failure shows the end of the
# log and fails. Usage: logged LOGFILE COMMAND...
logged() {
  local log="$1"; shift
  if ! "$@" >>"$log" 2>&1; then
    tail -n 40 "$log" >&2
    say "error: '$*' failed (full log: $log)"
    return 1
  fi
}

# For the top-level commands: `stage` names the step under way; at the exit
# one line says how the whole run ended and what to do next.
quaverly_stage="start"
quaverly_done_message="done."
stage() { quaverly_stage="$1"; echo "== $1" >&2; }
quaverly_summary() {
  local status="$1" hint=""
  if [[ "$status" -eq 0 ]]; then
    echo "$quaverly_script: $quaverly_done_message" >&2
    return
  fi
  case "$quaverly_stage" in
    *tests*) hint=" (the failing tests and their output are above)" ;;
    set-up*) hint=" (it needs Debian's package archive and root or sudo; a failed step printed the end of its log above)" ;;
    *build*) hint=" (the compiler's messages are above)" ;;
  esac
  echo "$quaverly_script: FAILED in '$quaverly_stage'$hint; mend it and run scripts/$quaverly_script again." >&2
}
top_level() { trap 'quaverly_summary "$?"' EXIT; }
