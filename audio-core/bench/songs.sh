# Songs for the benchmarks from the demo chord loop (`quaverly demo
# similar`), sourced by the scripts that need them; they set $loop.
#
# make_song OUT SECS SEMITONES TEMPO: a song of SECS seconds from the loop,
# moved by SEMITONES and played at TEMPO, as a 192 kbit/s stereo MP3 at
# 44.1 kHz.
make_song() {
  local out="$1" secs="$2" semitones="$3" tempo="$4"
  local rate
  rate=$(awk -v s="$semitones" 'BEGIN {printf "%d", 22050 * 2 ^ (s / 12)}')
  local speed
  speed=$(awk -v s="$semitones" -v t="$tempo" 'BEGIN {printf "%.6f", t / 2 ^ (s / 12)}')
  ffmpeg -nostdin -y -v error -stream_loop -1 -i "$loop" -t "$secs" \
    -af "asetrate=$rate,aresample=44100,atempo=$speed" -ac 2 -c:a libmp3lame -b:a 192k "$out"
}
