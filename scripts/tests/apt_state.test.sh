#!/usr/bin/env bash
# The set-up's reading of machine state, against a fresh machine's state
# (nothing installed, no source indexes, no deb-src entry, no cache) and a
# warm one. apt-get and apt-cache are stand-ins that act on the test's own
# folders as apt would on the machine's; dpkg-query is the real one, reading
# the test's own database.
set -uo pipefail
scripts="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "apt_state.test: FAIL: $*" >&2; failures=$((failures + 1)); }
expect_eq() { [[ "$2" == "$3" ]] || fail "$1: expected '$3', got '$2'"; }
codename="$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")"

# ---- Stand-ins for apt, logging every call ----------------------------------
mkdir -p "$work/bin"
cat >"$work/bin/apt-get" <<'EOF'
#!/usr/bin/env bash
echo "apt-get $*" >>"$STUB_LOG"
lists="" etc="" sourcelist=""
for a in "$@"; do
  case "$a" in
    Dir::State::Lists=*) lists="${a#*=}" ;;
    Dir::Etc=*) etc="${a#*=}" ;;
    Dir::Etc::sourcelist=*) sourcelist="${a#*=}" ;;
  esac
done
[[ -n "$lists" && -n "$etc" ]] || { echo "apt-get stand-in: not pointed at the test's folders" >&2; exit 1; }
# An update of the deb-src list brings the source indexes it names.
if [[ " $* " == *" update "* && -n "$sourcelist" ]] && grep -q '^Types: deb-src' "$etc/$sourcelist"; then
  printf 'Package: ffmpeg\nVersion: 7:5.1.8-0+deb12u1\n\nPackage: ffmpeg\nVersion: 7:5.1.9-0+deb12u1\n\n' \
    >"$lists/archive_dists_stable_main_source_Sources"
  printf 'Package: chromaprint\nVersion: 1.5.1-2\n\nPackage: kissfft\nVersion: 131.1.0-4\n' \
    >>"$lists/archive_dists_stable_main_source_Sources"
fi
exit 0
EOF
cat >"$work/bin/apt-cache" <<'EOF'
#!/usr/bin/env bash
echo "apt-cache $*" >>"$STUB_LOG"
lists="" names=() in_names=0
for a in "$@"; do
  [[ "$a" == Dir::State::Lists=* ]] && lists="${a#*=}"
  ((in_names)) && names+=("$a")
  [[ "$a" == --only-source ]] && in_names=1
done
[[ -n "$lists" ]] || { echo "apt-cache stand-in: not pointed at the test's lists" >&2; exit 1; }
shopt -s nullglob
found=0
for f in "$lists"/*_source_Sources; do
  for p in "${names[@]}"; do
    out="$(awk -v p="$p" 'BEGIN { RS = ""; ORS = "\n\n" } $0 ~ "^Package: " p "\n" { print }' "$f")"
    [[ -z "$out" ]] || { echo "$out"; echo; found=1; }
  done
done
((found)) || { echo "E: You must put some 'deb-src' URIs in your sources.list" >&2; exit 100; }
EOF
printf '#!/bin/sh\nexec "$@"\n' >"$work/bin/sudo"
chmod +x "$work/bin"/*

# A machine in the given state; runs a snippet against it with the set-up's
# functions loaded. Prints what the snippet prints; the calls go to $STUB_LOG.
new_machine() {
  local m="$work/$1"
  mkdir -p "$m/dpkg/info" "$m/lists/partial" "$m/etc/sources.list.d" "$m/cache"
  : >"$m/dpkg/status"
  printf 'Types: deb\nURIs: http://archive.invalid/debian\nSuites: %s %s-updates\nComponents: main\n' \
    "$codename" "$codename" >"$m/etc/sources.list.d/debian.sources"
  : >"$m/log"
}
on_machine() {
  local m="$work/$1"; shift
  PATH="$work/bin:$PATH" STUB_LOG="$m/log" QUAVERLY_DPKG_ADMINDIR="$m/dpkg" QUAVERLY_APT_LISTS="$m/lists" \
    QUAVERLY_APT_ETC="$m/etc" CACHE="$m/cache" quaverly_scripts="$scripts" \
    bash -c 'source "$quaverly_scripts/lib/prelude.sh"; source "$quaverly_scripts/lib/apt.sh"; '"$*"
}
installed() {
  local p
  for p in "$@"; do
    printf 'Package: %s\nStatus: install ok installed\nVersion: 1\nArchitecture: all\nMaintainer: t\nDescription: t\n\n' "$p"
  done >>"$work/$machine/dpkg/status"
}
versions_snippet='declare -A version; source_versions "$CACHE" ffmpeg chromaprint kissfft
  for p in ffmpeg chromaprint kissfft; do echo "$p ${version[$p]}"; done'
expected_versions=$'ffmpeg 7:5.1.9-0+deb12u1\nchromaprint 1.5.1-2\nkissfft 131.1.0-4'

# ---- A fresh machine ----------------------------------------------------------
machine=cold
new_machine $machine
m="$work/$machine"
out="$(on_machine $machine 'missing_packages cmake sox')"
expect_eq "cold: missing packages" "$out" $'cmake\nsox'
on_machine $machine 'install_packages cmake sox' 2>/dev/null || fail "cold: install_packages failed"
grep -q '^apt-get .* update$' "$m/log" || fail "cold: no apt-get update before installing"
grep -q '^apt-get .* install -y --no-install-recommends cmake sox$' "$m/log" || fail "cold: the missing packages were not installed"
: >"$m/log"
out="$(on_machine $machine "$versions_snippet" 2>"$m/err")" || fail "cold: source_versions failed: $(cat "$m/err")"
expect_eq "cold: source versions" "$out" "$expected_versions"
grep -q '^Types: deb-src' "$m/etc/sources.list.d/quaverly-deb-src.sources" 2>/dev/null ||
  fail "cold: deb-src was not enabled"
grep -q "^URIs: http://archive.invalid/debian" "$m/etc/sources.list.d/quaverly-deb-src.sources" 2>/dev/null ||
  fail "cold: the deb-src entry does not mirror the machine's own"
compgen -G "$m/cache/.versions-*" >/dev/null || fail "cold: the versions were not remembered"

# ---- The same machine, warm: nothing to install, nothing to ask apt -----------
installed cmake sox
: >"$m/log"
out="$(on_machine $machine 'missing_packages cmake sox; install_packages cmake sox')"
expect_eq "warm: missing packages" "$out" ""
out="$(on_machine $machine "$versions_snippet" 2>&1)"
expect_eq "warm: source versions" "$out" "$expected_versions"
expect_eq "warm: apt calls" "$(cat "$m/log")" ""

# New source indexes: the versions are asked again, without enabling deb-src again.
touch -d '1 hour ago' "$m/lists/archive_dists_stable_main_source_Sources"
out="$(on_machine $machine "$versions_snippet" 2>&1)"
expect_eq "new indexes: source versions" "$out" "$expected_versions"
grep -q '^apt-cache' "$m/log" || fail "new indexes: apt was not asked again"
grep -q 'update' "$m/log" && fail "new indexes: deb-src was enabled again"

# ---- Unexpected failures name the script, the line and the command ------------
cat >"$work/failing.sh" <<EOF
source "$scripts/lib/prelude.sh"
true
ls "$work/no-such-file" >/dev/null 2>&1
echo "not reached"
EOF
out="$(bash "$work/failing.sh" 2>&1)"
status=$?
expect_eq "failure: exit status" "$status" 2
[[ "$out" == *"failing.sh, line 3: 'ls "*"' failed (exit 2)"* ]] || fail "failure: unclear report: $out"
[[ "$out" != *"not reached"* ]] || fail "failure: the script went on"

if ((failures > 0)); then
  echo "apt_state.test: $failures failure(s)" >&2
  exit 1
fi
echo "apt_state.test: passed" >&2
