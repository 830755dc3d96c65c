#!/usr/bin/env bash
# Installs what the native build, the tests and the fixtures need, and the
# WebAssembly toolchain and dependencies (cached after the first run).
# Idempotent: a second run only checks that everything is in place.
quaverly_scripts="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$quaverly_scripts/lib/prelude.sh"
source "$quaverly_scripts/lib/apt.sh"

install_packages \
  build-essential cmake ninja-build pkg-config git \
  libavformat-dev libavcodec-dev libswresample-dev libavutil-dev \
  libchromaprint-dev libchromaprint-tools \
  nlohmann-json3-dev libcli11-dev libgtest-dev libgmock-dev libbenchmark-dev \
  ffmpeg sox

"$quaverly_scripts/wasm-deps.sh" >/dev/null
