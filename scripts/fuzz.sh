#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, address and undefined-behaviour
# sanitizers) in build/fuzz, replays each target's regression inputs
# (audio-core/fuzz/regressions/<target>/), then fuzzes each target for
# SECONDS from its seed corpus. A finding stops the run with the input saved
# under build/fuzz/findings/.
#   usage: scripts/fuzz.sh [SECONDS] [TARGET...]     (default: 30 s each, every target)
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
quaverly_scripts="$root/scripts"
source "$quaverly_scripts/lib/prelude.sh"
source "$quaverly_scripts/lib/apt.sh"
seconds="${1:-30}"
[[ "$seconds" =~ ^[0-9]+$ ]] || { echo "usage: scripts/fuzz.sh [SECONDS] [TARGET...]" >&2; exit 2; }
shift || true

install_packages clang libclang-rt-14-dev llvm cmake ninja-build pkg-config ffmpeg \
  libavformat-dev libavcodec-dev libswresample-dev libavutil-dev libchromaprint-dev nlohmann-json3-dev
build="$root/build/fuzz"
if [[ ! -f "$build/build.ninja" ]]; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUAVERLY_FUZZ=ON >/dev/null
fi
cmake --build "$build"

targets=("$@")
if ((${#targets[@]} == 0)); then
  for f in "$root"/audio-core/fuzz/*_fuzz.cpp; do f="${f##*/}"; targets+=("${f%.cpp}"); done
fi
seeds="$build/seeds"
rm -rf "$seeds"
"$root/audio-core/fuzz/make_seeds.sh" "$seeds"
mkdir -p "$build/findings"
# Memory thresholds: an input that asks for more than 512 MB in one block is
# a finding, kept as a regression once mended (an MP4 sample-size table can
# ask for 2.4 GB at once from 84 bytes; the decoder now bounds FFmpeg's
# blocks). Under the sanitizers the whole run may use more; 4 GB leaves room.
limits=(-malloc_limit_mb=512 -rss_limit_mb=4096)
export ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
for target in "${targets[@]}"; do
  [[ -x "$build/$target" ]] || die "no fuzz target '$target'"
  regressions="$root/audio-core/fuzz/regressions/$target"
  if compgen -G "$regressions/*" >/dev/null; then
    say "$target: replaying $(ls "$regressions" | wc -l) regression inputs"
    "$build/$target" "${limits[@]}" -timeout=30 "$regressions"/* 2>"$build/$target.replay.log" ||
      { tail -n 40 "$build/$target.replay.log" >&2; die "$target: a regression input fails again"; }
  fi
  # The working corpus grows across runs; the seeds are added each time.
  corpus="$build/corpus/$target"
  mkdir -p "$corpus"
  say "$target: fuzzing for $seconds s"
  "$build/$target" "$corpus" "$seeds/$target" -max_total_time="$seconds" -max_len=65536 "${limits[@]}" \
    -timeout=30 -print_final_stats=1 -artifact_prefix="$build/findings/$target-" >"$build/$target.log" 2>&1 ||
    { tail -n 60 "$build/$target.log" >&2; die "$target: a finding (input saved under $build/findings/)"; }
  grep -E '^(#[0-9]+.*DONE|stat::number_of_executed_units|stat::peak_rss_mb)' "$build/$target.log" | sed "s/^/$target: /" >&2
done
