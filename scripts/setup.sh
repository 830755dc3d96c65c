#!/usr/bin/env bash
# Installs what the native build, the tests and the fixtures need, the
# WebAssembly toolchain and dependencies (cached after the first run), the
# page tools (npm packages of the lock file), Chromium for the browser
# tests, and WebKitGTK, brotli, Xvfb and mingw-w64 for the desktop program.
# Idempotent: a second run only checks that everything is in place.
quaverly_scripts="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$quaverly_scripts/lib/prelude.sh"
source "$quaverly_scripts/lib/apt.sh"
source "$quaverly_scripts/lib/npm.sh"

install_packages \
  build-essential cmake ninja-build pkg-config git \
  libavformat-dev libavcodec-dev libswresample-dev libavutil-dev \
  libchromaprint-dev libchromaprint-tools \
  nlohmann-json3-dev libcli11-dev libcpp-httplib-dev libgtest-dev libgmock-dev libbenchmark-dev \
  libsodium-dev libsqlite3-dev libpqxx-dev libcurl4-openssl-dev libssl-dev postgresql-15 postgresql-common \
  ffmpeg sox chromium python3 \
  libwebkit2gtk-4.1-dev libbrotli-dev xvfb xauth mingw-w64 g++-mingw-w64-x86-64-posix dpkg-dev \
  desktop-file-utils

"$quaverly_scripts/wasm-deps.sh" >/dev/null
npm_packages
