#!/usr/bin/env bash
# Installs what the native build, the tests and the fixtures need.
# Idempotent: a second run only checks that everything is in place.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libavformat-dev libavcodec-dev libswresample-dev libavutil-dev
  libchromaprint-dev libchromaprint-tools
  nlohmann-json3-dev libgtest-dev libgmock-dev libbenchmark-dev
  ffmpeg sox
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} > 0)); then
  echo "setup: installing ${missing[*]}" >&2
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The WebAssembly toolchain and dependencies (cached after the first run).
"$(dirname "${BASH_SOURCE[0]}")/wasm-deps.sh" >/dev/null
