#!/usr/bin/env bash
# Builds the engine's WebAssembly dependencies from Debian's source packages
# with Emscripten: a minimal static FFmpeg (only the demuxers, decoders and
# parsers the decoder needs), Chromaprint, kissfft (also its SIMD variant,
# four transforms in the lanes of one) and PFFFT (from libsoxr's source, the
# engine's FFT here: SIMD inside each transform). FFmpeg gets the patches in
# scripts/wasm-patches/ (WebAssembly SIMD versions of its MP3 DSP loops, which
# natively run as x86 assembly but here would otherwise run as plain C), and
# PFFFT one that lets it take its SSE path, which Emscripten maps to
# WebAssembly SIMD.
#
# The result lives in a folder keyed by the source versions, the emcc version
# and a hash of the build options, marked complete by a stamp file, so a warm
# run only finds that folder. Prints the folder (an install prefix with
# include/ and lib/) on standard output; progress goes to standard error.
#
# QUAVERLY_WASM_DEPS_CACHE overrides the cache folder
# (default: ${XDG_CACHE_HOME:-$HOME/.cache}/quaverly/wasm-deps).
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
quaverly_scripts="$root/scripts"
source "$quaverly_scripts/lib/prelude.sh"
source "$quaverly_scripts/lib/apt.sh"
source "$quaverly_scripts/lib/sources.sh"
cache_root="${QUAVERLY_WASM_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quaverly/wasm-deps}"
jobs="$(nproc)"

# ---- Build options (their hash is part of the cache key) --------------------

recipe=5  # bump when the steps below change in a way the options do not show

ffmpeg_demuxers=wav,aiff,mov,matroska,ogg,flac,aac,mp3,caf
ffmpeg_decoders=pcm_s8,pcm_u8,pcm_s16le,pcm_s16be,pcm_u16le,pcm_u16be,pcm_s24le,pcm_s24be,pcm_u24le,pcm_u24be
ffmpeg_decoders+=,pcm_s32le,pcm_s32be,pcm_u32le,pcm_u32be,pcm_s64le,pcm_s64be,pcm_f24le,pcm_f32le,pcm_f32be
ffmpeg_decoders+=,pcm_f64le,pcm_f64be,pcm_alaw,pcm_mulaw,adpcm_ms,adpcm_ima_wav,adpcm_ima_qt
ffmpeg_decoders+=,aac,alac,flac,vorbis,opus,mp1,mp1float,mp2,mp2float,mp3,mp3float
ffmpeg_parsers=aac,flac,mpegaudio,vorbis,opus
ffmpeg_patches=("$quaverly_scripts"/wasm-patches/ffmpeg-*.patch)
ffmpeg_options=(
  --enable-cross-compile --target-os=none --arch=x86_32
  --cc=emcc --cxx=em++ --ar=emar --ranlib=emranlib --nm=emnm
  --disable-everything --disable-autodetect --disable-asm --disable-network --disable-programs
  --disable-doc --disable-debug --disable-stripping --disable-runtime-cpudetect
  --disable-pthreads --disable-w32threads --disable-os2threads
  --disable-avdevice --disable-avfilter --disable-swscale --disable-postproc
  --enable-static --disable-shared
  --enable-avcodec --enable-avformat --enable-avutil --enable-swresample
  --enable-fft --enable-rdft --enable-mdct
  --enable-demuxer="$ffmpeg_demuxers" --enable-decoder="$ffmpeg_decoders" --enable-parser="$ffmpeg_parsers"
  --optflags=-O3 --extra-cflags="-msimd128 -ffp-contract=off"
)
# Chromaprint without C++ exceptions, like the module that links it: its own
# code neither throws nor catches, and libc++'s throw sites then abort
# instead of needing the exception runtime.
chromaprint_options=(
  -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DBUILD_TOOLS=OFF -DBUILD_TESTS=OFF
  -DFFT_LIB=kissfft "-DCMAKE_C_FLAGS=-msimd128 -ffp-contract=off"
  "-DCMAKE_CXX_FLAGS=-msimd128 -ffp-contract=off -fno-exceptions"
)
kissfft_cflags=(-O3 -msimd128 -ffp-contract=off -Dkiss_fft_scalar=float)
# The SIMD variant: kissfft's own USE_SIMD build (SSE types, which Emscripten
# maps to WebAssembly SIMD), its public functions renamed so that it links
# beside the plain one; include/kissfft/kiss_fftr4.h declares them so.
kissfft4_names=(kiss_fft_alloc kiss_fft kiss_fft_stride kiss_fft_cleanup kiss_fft_next_fast_size
  kiss_fftr_alloc kiss_fftr kiss_fftri)
kissfft4_cflags=(-O3 -msimd128 -msse -ffp-contract=off -DUSE_SIMD=1)
for name in "${kissfft4_names[@]}"; do kissfft4_cflags+=("-D$name=${name/kiss_/kiss4_}"); done
pffft_patches=("$quaverly_scripts"/wasm-patches/soxr-*.patch)
pffft_glue=("$quaverly_scripts"/wasm-glue/pffft.c "$quaverly_scripts"/wasm-glue/pffft.h)
pffft_cflags=(-O3 -msimd128 -msse -ffp-contract=off)

# ---- Tools ------------------------------------------------------------------

install_packages emscripten node-acorn dpkg-dev xz-utils make cmake ninja-build patch
source "$root/scripts/wasm-env.sh"

emcc_root="$(dirname "$(readlink -f "$(command -v emcc)")")"
[[ -f "$emcc_root/emscripten-version.txt" ]] || emcc_root=/usr/share/emscripten
emcc_version="$(tr -d '"[:space:]' <"$emcc_root/emscripten-version.txt")"

# ---- Source versions --------------------------------------------------------

packages=(ffmpeg chromaprint kissfft libsoxr)
declare -A version
source_versions "$cache_root" "${packages[@]}"

# ---- Cache key --------------------------------------------------------------

safe() { local s="${1#*:}"; echo "${s//[^A-Za-z0-9.+-]/_}"; }
patches_hash="$(cat "${ffmpeg_patches[@]}" "${pffft_patches[@]}" "${pffft_glue[@]}" | sha256sum | cut -d' ' -f1)"
options_hash="$(printf '%s\n' "recipe=$recipe" "${ffmpeg_options[@]}" -- "${chromaprint_options[@]}" -- \
  "${kissfft_cflags[@]}" -- "${kissfft4_cflags[@]}" -- "${pffft_cflags[@]}" -- "patches=$patches_hash" |
  sha256sum | cut -c1-12)"
key="ffmpeg-$(safe "${version[ffmpeg]}")_chromaprint-$(safe "${version[chromaprint]}")"
key+="_kissfft-$(safe "${version[kissfft]}")_soxr-$(safe "${version[libsoxr]}")_emcc-$(safe "$emcc_version")_opts-$options_hash"
prefix="$cache_root/$key"

if [[ -f "$prefix/.complete" ]]; then
  echo "$prefix"
  exit 0
fi

# ---- Cold path: one builder at a time ---------------------------------------

mkdir -p "$cache_root"
exec 9>"$cache_root/.lock"
if ! flock -n 9; then
  say "waiting for another build of the WebAssembly dependencies"
  flock 9
fi
if [[ -f "$prefix/.complete" ]]; then
  echo "$prefix"
  exit 0
fi

started=$SECONDS
work="$cache_root/.work-$key"
rm -rf "$work" "$prefix"
mkdir -p "$work/stage/include" "$work/stage/lib"
stage="$work/stage"
log="$work/build.log"
: >"$log"
# Runs a step quietly; on failure shows the end of its log.
step() { logged "$log" "$@" || exit 1; }

unpack() {
  local tarball="$1" dir="$2"
  mkdir -p "$dir"
  tar -xf "$tarball" -C "$dir" --strip-components=1
}

for p in "${packages[@]}"; do
  tarball="$(fetch_orig "$p" "${version[$p]}" "$cache_root/sources" "$log")"
  unpack "$tarball" "$work/$p"
done
for patch in "${ffmpeg_patches[@]}"; do
  step patch -d "$work/ffmpeg" -p1 --forward --batch -i "$patch"
done
for patch in "${pffft_patches[@]}"; do
  step patch -d "$work/libsoxr" -p1 --forward --batch -i "$patch"
done

say "kissfft ${version[kissfft]}: building"
for f in kiss_fft kiss_fftr; do
  step emcc "${kissfft_cflags[@]}" -c "$work/kissfft/$f.c" -o "$work/kissfft/$f.o"
done
step emar rcs "$stage/lib/libkissfft.a" "$work/kissfft/kiss_fft.o" "$work/kissfft/kiss_fftr.o"
mkdir -p "$stage/include/kissfft"
cp "$work/kissfft"/{kiss_fft.h,kiss_fftr.h,kiss_fft_log.h} "$stage/include/kissfft/"
mkdir -p "$work/kissfft4"
for f in kiss_fft kiss_fftr; do
  step emcc "${kissfft4_cflags[@]}" -c "$work/kissfft/$f.c" -o "$work/kissfft4/$f.o"
done
step emar rcs "$stage/lib/libkissfft4.a" "$work/kissfft4/kiss_fft.o" "$work/kissfft4/kiss_fftr.o"
{
  echo "// kissfft's SIMD variant (libkissfft4.a): four transforms side by side, as"
  echo "// kissfft's USE_SIMD build under names of its own. Written by wasm-deps.sh."
  echo "#pragma once"
  echo "#define USE_SIMD 1"
  for name in "${kissfft4_names[@]}"; do echo "#define $name ${name/kiss_/kiss4_}"; done
  echo '#include "kiss_fftr.h"'
} >"$stage/include/kissfft/kiss_fftr4.h"

say "PFFFT (libsoxr ${version[libsoxr]}): building"
mkdir -p "$work/libsoxr/glue" "$stage/include/pffft"
cp "${pffft_glue[@]}" "$work/libsoxr/glue/"
step emcc "${pffft_cflags[@]}" -c "$work/libsoxr/glue/pffft.c" -o "$work/libsoxr/glue/pffft.o"
step emar rcs "$stage/lib/libpffft.a" "$work/libsoxr/glue/pffft.o"
cp "$work/libsoxr/glue/pffft.h" "$stage/include/pffft/"

say "Chromaprint ${version[chromaprint]}: building"
# Chromaprint compiles kissfft into its own library; give it the same
# kissfft as ours, in the layout it expects, so the module holds one version
# of every kissfft symbol whichever library the linker takes it from.
kiss_for_chromaprint="$work/kissfft-for-chromaprint"
mkdir -p "$kiss_for_chromaprint/tools"
cp "$work/kissfft"/{kiss_fft.c,kiss_fft.h,_kiss_fft_guts.h,kiss_fft_log.h} "$kiss_for_chromaprint/"
cp "$work/kissfft"/{kiss_fftr.c,kiss_fftr.h} "$kiss_for_chromaprint/tools/"
step emcmake cmake -S "$work/chromaprint" -B "$work/chromaprint-build" -G Ninja "${chromaprint_options[@]}" \
  -DKISSFFT_SOURCE_DIR="$kiss_for_chromaprint" -DCMAKE_INSTALL_PREFIX="$stage"
step cmake --build "$work/chromaprint-build" -j "$jobs"
step cmake --install "$work/chromaprint-build"

say "FFmpeg ${version[ffmpeg]}: configure (about 2 minutes on 2 cores)"
(
  cd "$work/ffmpeg"
  step emconfigure ./configure --prefix="$stage" "${ffmpeg_options[@]}"
  say "FFmpeg ${version[ffmpeg]}: compiling (about 1-2 minutes on 2 cores)"
  step emmake make -j "$jobs"
  step emmake make install
)

for lib in avformat avcodec swresample avutil chromaprint kissfft kissfft4 pffft; do
  [[ -f "$stage/lib/lib$lib.a" ]] || die "lib$lib.a was not built"
done
rm -rf "$stage/share" "$stage/lib/pkgconfig"
{
  for p in "${packages[@]}"; do echo "$p ${version[$p]}"; done
  echo "emcc $emcc_version"
  echo "options $options_hash"
} >"$stage/.complete"
mv "$stage" "$prefix"
rm -rf "$work"
say "built in $((SECONDS - started)) s: $prefix"
echo "$prefix"
