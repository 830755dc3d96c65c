#!/usr/bin/env bash
# Builds the desktop program in build/desktop from the page folder that
# scripts/page-build.sh wrote (build/page), which the executable carries as
# its page archive. With --windows, also cross-compiles the Windows program
# with mingw-w64 into build/desktop-windows (the same archive; brotli's
# decoder compiled from Debian's source package, kept in
# QUAVERLY_DESKTOP_DEPS_CACHE, default ~/.cache/quaverly/desktop-deps).
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
quaverly_scripts="$root/scripts"
source "$root/scripts/lib/prelude.sh"
page="$root/build/page"
[[ -f "$page/index.html" ]] || die "no page in $page: run scripts/page-build.sh first"
build="$root/build/desktop"
if [[ ! -f "$build/build.ninja" ]]; then
  cmake -S "$root/desktop" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUAVERLY_PAGE_DIR="$page" >/dev/null
fi
cmake --build "$build"
[[ "${1:-}" == --windows ]] || exit 0

source "$root/scripts/lib/apt.sh"
source "$root/scripts/lib/sources.sh"
cache="${QUAVERLY_DESKTOP_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quaverly/desktop-deps}"
declare -A version
source_versions "$cache" brotli
upstream="${version[brotli]#*:}"
brotli="$cache/brotli-${upstream%-*}"
if [[ ! -f "$brotli/.complete" ]]; then
  # Older versions stand in when the mirror lacks the newest's files.
  apt_dirs
  mapfile -t versions < <(known_source_versions brotli)
  log="$(mktemp "${TMPDIR:-/tmp}/quaverly-desktop-deps.XXXXXX")"
  tarball=""
  codename="$(. /etc/os-release && echo "${VERSION_CODENAME:-}")"
  for v in "${versions[@]}"; do
    for selector in "brotli=$v" "brotli/$codename"; do
      if tarball="$(fetch_orig brotli "$v" "$cache/sources" "$log" "$selector" 2>>"$log")"; then break 2; fi
      tarball=""
    done
  done
  [[ -n "$tarball" ]] || { tail -n 20 "$log" >&2; die "brotli's source package did not download"; }
  rm -rf "$brotli" && mkdir -p "$brotli"
  tar -xf "$tarball" -C "$brotli" --strip-components=1
  touch "$brotli/.complete"
  rm -f "$log"
fi
windows="$root/build/desktop-windows"
if [[ ! -f "$windows/build.ninja" ]]; then
  cmake -S "$root/desktop" -B "$windows" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$root/desktop/windows/mingw-w64.cmake" \
    -DQUAVERLY_PAGE_ARCHIVE="$build/page.qva" -DQUAVERLY_BROTLI_SOURCE="$brotli" >/dev/null
fi
cmake --build "$windows"
