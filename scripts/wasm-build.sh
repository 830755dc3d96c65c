#!/usr/bin/env bash
# Builds the WebAssembly configuration of the engine in build/wasm: first
# the dependencies (scripts/wasm-deps.sh, cached), then the modules.
# Extra arguments go to the build tool (targets, -j).
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/lib/prelude.sh"
deps="$("$root/scripts/wasm-deps.sh")"
source "$root/scripts/wasm-env.sh"
build="$root/build/wasm"
if [[ ! -f "$build/build.ninja" ]] || ! grep -qxF "QUAVERLY_WASM_DEPS:PATH=$deps" "$build/CMakeCache.txt"; then
  emcmake cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUAVERLY_WASM_DEPS="$deps" >/dev/null
fi
cmake --build "$build" "$@"
