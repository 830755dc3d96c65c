#!/usr/bin/env bash
# Builds the desktop program in build/desktop from the page folder that
# scripts/page-build.sh wrote (build/page), which the executable carries as
# its page archive.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/lib/prelude.sh"
page="$root/build/page"
[[ -f "$page/index.html" ]] || die "no page in $page: run scripts/page-build.sh first"
build="$root/build/desktop"
if [[ ! -f "$build/build.ninja" ]]; then
  cmake -S "$root/desktop" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUAVERLY_PAGE_DIR="$page" >/dev/null
fi
cmake --build "$build"
