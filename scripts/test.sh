#!/usr/bin/env bash
# Sets everything up, then runs every test: the release build and the
# sanitizer build, each through ctest, then the WebAssembly build under Node.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
jobs="$(nproc)"
for config in release sanitize; do
  echo "== $config build" >&2
  "$root/scripts/build.sh" "$config"
  echo "== $config tests" >&2
  ctest --test-dir "$root/build/$config" --output-on-failure -j "$jobs"
done
echo "== wasm build" >&2
"$root/scripts/wasm-build.sh"
echo "== wasm tests" >&2
node --test "$root"/audio-worker/tests/*.test.mjs
