#!/usr/bin/env bash
# Builds the WebAssembly configuration of the engine in build/wasm: first
# the dependencies (scripts/wasm-deps.sh, cached), then the modules.
# Extra arguments go to the build tool (targets, -j). QUAVERLY_WASM_PROFILE=1
# builds in build/wasm-prof instead, the modules keeping their function
# names for profilers (audio-worker/bench/chromium_profile.mjs).
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/lib/prelude.sh"
deps="$("$root/scripts/wasm-deps.sh")"
source "$root/scripts/wasm-env.sh"
build="$root/build/wasm"
extra=()
if [[ "${QUAVERLY_WASM_PROFILE:-}" == 1 ]]; then
  build="$root/build/wasm-prof"
  extra=(-DCMAKE_EXE_LINKER_FLAGS=--profiling-funcs)
fi
if [[ ! -f "$build/build.ninja" ]] || ! grep -qxF "QUAVERLY_WASM_DEPS:PATH=$deps" "$build/CMakeCache.txt"; then
  emcmake cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUAVERLY_WASM_DEPS="$deps" "${extra[@]}" >/dev/null
fi
cmake --build "$build" "$@"
