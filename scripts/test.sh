#!/usr/bin/env bash
# Sets everything up, then runs every test: the set-up scripts' own tests,
# the release build and the sanitizer build, each through ctest, the
# service's tests again against a throwaway PostgreSQL, the
# WebAssembly build under Node (its entry points, the engine worker and the
# page scripts), the built page in Chromium, the desktop program (built for
# Linux and, with mingw-w64, for Windows; its core's tests, the Linux
# program's self-test under Xvfb, its Debian package), the accuracy
# evaluation's own arithmetic, then each fuzz target briefly.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/lib/prelude.sh"
top_level
quaverly_done_message="all tests passed."
stage "set-up tests"
for t in "$root"/scripts/tests/*.test.sh; do bash "$t"; done
stage "set-up"
"$root/scripts/setup.sh"
jobs="$(nproc)"
for config in release sanitize; do
  stage "$config build"
  "$root/scripts/build.sh" "$config"
  stage "$config tests"
  ctest --test-dir "$root/build/$config" --output-on-failure -j "$jobs"
done
stage "service tests on PostgreSQL"
# A throwaway PostgreSQL 15 cluster for the service's tests against it
# (they are skipped above without one); pg_virtualenv drops it afterwards.
pg_virtualenv -v 15 env QUAVERLY_TEST_POSTGRES="dbname=postgres" \
  ctest --test-dir "$root/build/release" --output-on-failure -j "$jobs" -L service -R postgresql
stage "wasm build"
"$root/scripts/wasm-build.sh"
stage "wasm tests"
node --test "$root"/audio-worker/tests/*.test.mjs
(cd "$root" && npx tsc --noEmit -p tsconfig.json && npx vitest run --config vitest.config.ts)
stage "page build"
"$root/scripts/page-build.sh"
stage "browser tests"
(cd "$root" && npx vitest run --config e2e/vitest.config.ts)
stage "desktop build"
"$root/scripts/desktop-build.sh" --windows
stage "desktop tests"
ctest --test-dir "$root/build/desktop" --output-on-failure -j "$jobs"
"$root/desktop/tests/package_test.sh" "$root/build/desktop"
stage "evaluation tests"
/usr/bin/python3 -m unittest discover -s "$root/tools/eval"
stage "fuzz tests"
"$root/scripts/fuzz.sh" 30
