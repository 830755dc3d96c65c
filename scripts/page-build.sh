#!/usr/bin/env bash
# Builds the page folder in build/page (the engine module from
# scripts/wasm-build.sh, the worker and page scripts, the reference set) and
# installs it beside the command line's executable, where `quaverly serve`
# looks for it.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/lib/prelude.sh"
source "$root/scripts/lib/npm.sh"
npm_packages
"$root/scripts/wasm-build.sh" --target quaverly_engine quaverly_stems >/dev/null
(cd "$root" && node tools/web/build.mjs --out build/page)
installed="$root/build/release/page"
rm -rf "$installed"
mkdir -p "$root/build/release"
cp -r "$root/build/page" "$installed"
