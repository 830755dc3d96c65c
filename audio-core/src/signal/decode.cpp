// Decoding on FFmpeg: any container and codec it knows, streamed packet by
// packet through a mono mix into our own resampler.
#include "quaverly/signal/decode.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "quaverly/signal/byte_source.hpp"
#include "quaverly/signal/resample.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
}

namespace quaverly {
namespace {

constexpr int kReadAhead = 64 * 1024;
// A header's stated length pre-sizes the output only as far as the file
// could hold it: 32 output samples per byte is more than a 6 kbit/s stream
// gives, so a small file cannot reserve much.
constexpr std::size_t kMaxOutputPerByte = 32;
// Samples per channel in one decoded frame: well above any codec's own
// frames (TTA's at 768 kHz is the largest, about 800,000), so a damaged
// header cannot make the decoder allocate a huge frame.
constexpr int kMaxFrameSamples = 1 << 20;

std::string av_error_text(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  if (av_strerror(err, buf, sizeof buf) < 0) std::snprintf(buf, sizeof buf, "error %d", err);
  return buf;
}

// The largest single block the library may allocate. No stream within our
// limits needs one near it: a decoded frame is at most kMaxFrameSamples
// samples of 8 bytes, and 8 channels of that is 64 MiB; a demuxer's index
// of a three-hour file is a few MiB. A damaged size field that asks for
// more fails that allocation, and the decode with it, instead of taking
// gigabytes.
constexpr std::size_t kMaxLibraryBlock = std::size_t{64} << 20;

void prepare_library() {
  // The library must not print to our standard error; errors reach the
  // user as our own messages.
  static const bool once = (av_log_set_level(AV_LOG_QUIET), av_max_alloc(kMaxLibraryBlock), true);
  (void)once;
}

// The decoder's position in its source; the source itself keeps none.
struct SourceCursor {
  const ByteSource* source = nullptr;
  int64_t pos = 0;
};

int read_source(void* opaque, uint8_t* buf, int size) {
  auto* cur = static_cast<SourceCursor*>(opaque);
  if (size <= 0) return 0;
  const int64_t n = cur->source->read_at(static_cast<uint64_t>(cur->pos), {buf, static_cast<std::size_t>(size)});
  if (n < 0) return AVERROR(EIO);
  if (n == 0) return AVERROR_EOF;
  cur->pos += n;
  return static_cast<int>(n);
}

int64_t seek_source(void* opaque, int64_t offset, int whence) {
  auto* cur = static_cast<SourceCursor*>(opaque);
  const auto size = static_cast<int64_t>(cur->source->size());
  int64_t target = 0;
  switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE: return size;
    case SEEK_SET: target = offset; break;
    case SEEK_CUR: target = cur->pos + offset; break;
    case SEEK_END: target = size + offset; break;
    default: return AVERROR(EINVAL);
  }
  if (target < 0 || target > size) return AVERROR(EINVAL);
  cur->pos = target;
  return target;
}

struct IoDeleter {
  void operator()(AVIOContext* io) const {
    av_freep(&io->buffer);  // the library may have replaced our buffer
    avio_context_free(&io);
  }
};
struct FormatDeleter {
  void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct CodecDeleter {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketDeleter {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct SwrDeleter {
  void operator()(SwrContext* s) const { swr_free(&s); }
};

// Mixes decoded frames to mono, or splits them into two channels. Float
// layouts (what most decoders give) are read directly; every other sample
// format goes through libswresample to interleaved floats first.
class FrameMixer {
 public:
  // Output channel c takes source channel min(c, channels - 1): a mono
  // source feeds both, channels past the second are dropped.
  bool split_two(const AVFrame& frame, std::vector<float>& left, std::vector<float>& right) {
    const int channels = std::max(frame.ch_layout.nb_channels, 1);
    const int n = frame.nb_samples;
    const int second = std::min(1, channels - 1);
    left.resize(static_cast<std::size_t>(n));
    right.resize(static_cast<std::size_t>(n));
    const auto fmt = static_cast<AVSampleFormat>(frame.format);
    if (fmt == AV_SAMPLE_FMT_FLTP) {
      const auto* l = reinterpret_cast<const float*>(frame.extended_data[0]);
      const auto* r = reinterpret_cast<const float*>(frame.extended_data[second]);
      std::copy(l, l + n, left.begin());
      std::copy(r, r + n, right.begin());
    } else {
      const float* interleaved = interleaved_floats(frame, fmt, channels, n);
      if (interleaved == nullptr) return false;
      for (int i = 0; i < n; ++i) {
        left[static_cast<std::size_t>(i)] = interleaved[i * channels];
        right[static_cast<std::size_t>(i)] = interleaved[i * channels + second];
      }
    }
    silence_non_finite(left);
    silence_non_finite(right);
    return true;
  }

  // The frame's samples as interleaved floats, in place or converted; null
  // when its format cannot be converted.
  const float* interleaved_floats(const AVFrame& frame, AVSampleFormat fmt, int channels, int n) {
    if (fmt == AV_SAMPLE_FMT_FLT) return reinterpret_cast<const float*>(frame.extended_data[0]);
    return convert(frame, fmt, channels, n) ? converted_.data() : nullptr;
  }

  // Returns false when the frame's format cannot be converted.
  bool mix(const AVFrame& frame, std::vector<float>& mono) {
    const int channels = std::max(frame.ch_layout.nb_channels, 1);
    const int n = frame.nb_samples;
    mono.resize(static_cast<std::size_t>(n));
    const auto fmt = static_cast<AVSampleFormat>(frame.format);
    if (fmt == AV_SAMPLE_FMT_FLTP) {
      mix_planar(frame, channels, n, mono);
      silence_non_finite(mono);
      return true;
    }
    const float* interleaved = interleaved_floats(frame, fmt, channels, n);
    if (interleaved == nullptr) return false;
    const float count = static_cast<float>(channels);
    for (int i = 0; i < n; ++i) {
      float sum = 0.0f;
      for (int c = 0; c < channels; ++c) sum += interleaved[i * channels + c];
      mono[static_cast<std::size_t>(i)] = sum / count;
    }
    silence_non_finite(mono);
    return true;
  }

 private:
  static void mix_planar(const AVFrame& frame, int channels, int n, std::vector<float>& mono) {
    const auto* first = reinterpret_cast<const float*>(frame.extended_data[0]);
    std::copy(first, first + n, mono.begin());
    if (channels == 1) return;
    for (int c = 1; c < channels; ++c) {
      const auto* plane = reinterpret_cast<const float*>(frame.extended_data[c]);
      for (int i = 0; i < n; ++i) mono[static_cast<std::size_t>(i)] += plane[i];
    }
    const float count = static_cast<float>(channels);
    for (int i = 0; i < n; ++i) mono[static_cast<std::size_t>(i)] /= count;
  }

  // One NaN or infinity would spread through the resampler's 33 taps and
  // every measure after it; as silence it costs one sample.
  static void silence_non_finite(std::vector<float>& mono) {
    constexpr float kLargest = std::numeric_limits<float>::max();
    for (float& x : mono) x = std::fabs(x) <= kLargest ? x : 0.0f;
  }

  bool convert(const AVFrame& frame, AVSampleFormat fmt, int channels, int n) {
    if (!swr_ || fmt != swr_format_ || channels != swr_channels_) {
      // Same layout and rate on both sides: a pure sample-format conversion.
      AVChannelLayout layout;
      av_channel_layout_default(&layout, channels);
      SwrContext* raw = nullptr;
      const int rate = frame.sample_rate > 0 ? frame.sample_rate : 44100;
      if (swr_alloc_set_opts2(&raw, &layout, AV_SAMPLE_FMT_FLT, rate, &layout, fmt, rate, 0, nullptr) < 0) {
        return false;
      }
      swr_.reset(raw);
      av_channel_layout_uninit(&layout);
      if (swr_init(swr_.get()) < 0) {
        swr_.reset();
        return false;
      }
      swr_format_ = fmt;
      swr_channels_ = channels;
    }
    converted_.resize(static_cast<std::size_t>(n) * static_cast<std::size_t>(channels));
    auto* out = reinterpret_cast<uint8_t*>(converted_.data());
    const int got = swr_convert(swr_.get(), &out, n, const_cast<const uint8_t**>(frame.extended_data), n);
    if (got < 0) return false;
    converted_.resize(static_cast<std::size_t>(got) * static_cast<std::size_t>(channels));
    return got == n;
  }

  std::unique_ptr<SwrContext, SwrDeleter> swr_;
  AVSampleFormat swr_format_ = AV_SAMPLE_FMT_NONE;
  int swr_channels_ = 0;
  std::vector<float> converted_;
};

std::string safe_hint(std::string_view hint) {
  if (hint.empty() || hint.size() > 4) return {};
  for (char ch : hint) {
    if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9'))) return {};
  }
  return std::string(hint);
}

constexpr std::string_view kTooLong = "Unsupported duration in audio stream: longer than ";

// "90 minutes", "1 minute", "45 seconds".
std::string duration_text(uint32_t secs) {
  const bool minutes = secs % 60 == 0 && secs > 0;
  const uint32_t count = minutes ? secs / 60 : secs;
  return std::to_string(count) + (minutes ? " minute" : " second") + (count == 1 ? "" : "s");
}

// One gain for every channel, from the largest value over all of them.
void normalise_peak(std::vector<std::vector<float>>& channels) {
  float peak = 0.0f;
  for (auto& samples : channels) {
    for (float& x : samples) {
      // Finite input near the float limit can still overflow the resampler's
      // sums; such a sample is silence too.
      if (!(std::fabs(x) <= std::numeric_limits<float>::max())) x = 0.0f;
      const float a = std::fabs(x);
      if (a > peak) peak = a;
    }
  }
  if (peak > 0.00001f) {
    const float gain = 0.95f / peak;
    for (auto& samples : channels) {
      for (float& x : samples) x *= gain;
    }
  }
}

// What both decodes share: the stream's facts and one signal per output.
struct DecodedChannels {
  std::vector<std::vector<float>> channels;
  uint32_t sample_rate = 0;
  uint16_t channels_declared = 0;
  float duration_secs = 0.0f;
};

enum class ChannelMode { kMonoMix, kTwoChannels };

}  // namespace

bool is_length_refusal(std::string_view message) { return message.substr(0, kTooLong.size()) == kTooLong; }

std::string extension_hint(std::string_view name) {
  const auto cut = name.find_first_of("?#");
  if (cut != std::string_view::npos) name = name.substr(0, cut);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(name.substr(dot + 1));
  if (ext.size() > 4) return {};
  for (char& ch : ext) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return ext;
}

namespace {

Result<DecodedChannels> decode_channels(const ByteSource& bytes, std::string_view extension, uint32_t max_secs,
                                        ChannelMode mode) {
  if (bytes.size() == 0) return Failure{"Audio payload is empty"};
  prepare_library();

  SourceCursor source{&bytes, 0};
  auto* buffer = static_cast<uint8_t*>(av_malloc(kReadAhead));
  if (buffer == nullptr) return Failure{"Failed to probe audio container: " + av_error_text(AVERROR(ENOMEM))};
  std::unique_ptr<AVIOContext, IoDeleter> io(
      avio_alloc_context(buffer, kReadAhead, 0, &source, read_source, nullptr, seek_source));
  if (!io) {
    av_free(buffer);
    return Failure{"Failed to probe audio container: " + av_error_text(AVERROR(ENOMEM))};
  }

  AVFormatContext* raw_format = avformat_alloc_context();
  if (raw_format == nullptr) return Failure{"Failed to probe audio container: " + av_error_text(AVERROR(ENOMEM))};
  raw_format->pb = io.get();
  raw_format->flags |= AVFMT_FLAG_CUSTOM_IO;
  // The probe scores a matching file-name extension; content still wins.
  const std::string hint = safe_hint(extension);
  const std::string url = hint.empty() ? std::string() : "input." + hint;
  if (const int err = avformat_open_input(&raw_format, url.c_str(), nullptr, nullptr); err < 0) {
    return Failure{"Failed to probe audio container: " + av_error_text(err)};  // the context is freed on failure
  }
  std::unique_ptr<AVFormatContext, FormatDeleter> format(raw_format);
  // Fills in parameters some containers only learn from the first packets
  // (ADTS sample rate, for one); a failure here still leaves what it found.
  avformat_find_stream_info(format.get(), nullptr);

  const AVStream* stream = nullptr;
  const AVCodec* codec = nullptr;
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    const AVStream* st = format->streams[i];
    if (st->codecpar->codec_type != AVMEDIA_TYPE_AUDIO || st->codecpar->codec_id == AV_CODEC_ID_NONE) continue;
    if (st->disposition & AV_DISPOSITION_ATTACHED_PIC) continue;
    const AVCodec* c = avcodec_find_decoder(st->codecpar->codec_id);
    if (c == nullptr) continue;
    stream = st;
    codec = c;
    break;
  }
  if (stream == nullptr) return Failure{"No supported audio tracks found in stream"};
  const int rate = stream->codecpar->sample_rate;
  if (rate <= 0) return Failure{"Unknown sample rate in audio stream"};
  if (rate < static_cast<int>(kMinSampleRate) || rate > static_cast<int>(kMaxSampleRate)) {
    return Failure{"Unsupported sample rate in audio stream: " + std::to_string(rate) + " Hz"};
  }
  const uint64_t max_frames = uint64_t{max_secs} * static_cast<uint64_t>(rate);

  DecodedChannels out;
  out.sample_rate = static_cast<uint32_t>(rate);
  const int declared = stream->codecpar->ch_layout.nb_channels;
  out.channels_declared = static_cast<uint16_t>(declared > 0 ? std::min(declared, 65535) : 2);

  std::size_t expected = 0;
  if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0) {
    const int64_t stated = av_rescale_q(stream->duration, stream->time_base, AVRational{1, rate});
    // A stream that says it is too long is refused before it is decoded.
    if (stated > 0 && static_cast<uint64_t>(stated) > max_frames) {
      return Failure{std::string(kTooLong) + duration_text(max_secs)};
    }
    if (stated > 0) {
      const uint64_t frames = std::min(static_cast<uint64_t>(stated), max_frames);
      const double ratio = 22050.0 / static_cast<double>(rate);
      expected = std::min(static_cast<std::size_t>(std::floor(ratio * static_cast<double>(frames))) + 1,
                          static_cast<std::size_t>(std::min<uint64_t>(bytes.size(), SIZE_MAX / kMaxOutputPerByte)) *
                              kMaxOutputPerByte);
    }
  }
  // One resampler per output channel.
  const std::size_t outputs = mode == ChannelMode::kMonoMix ? 1 : 2;
  std::vector<StreamResampler> resamplers;
  resamplers.reserve(outputs);
  for (std::size_t c = 0; c < outputs; ++c) resamplers.emplace_back(out.sample_rate, expected);

  std::unique_ptr<AVCodecContext, CodecDeleter> decoder(avcodec_alloc_context3(codec));
  if (!decoder) return Failure{"Failed to initialize audio decoder: " + av_error_text(AVERROR(ENOMEM))};
  if (const int err = avcodec_parameters_to_context(decoder.get(), stream->codecpar); err < 0) {
    return Failure{"Failed to initialize audio decoder: " + av_error_text(err)};
  }
  decoder->thread_count = 1;  // no threads inside the engine
  decoder->max_samples = kMaxFrameSamples;
  if (const int err = avcodec_open2(decoder.get(), codec, nullptr); err < 0) {
    return Failure{"Failed to initialize audio decoder: " + av_error_text(err)};
  }

  std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc());
  if (!packet || !frame) return Failure{"Error decoding audio frame: " + av_error_text(AVERROR(ENOMEM))};

  FrameMixer mixer;
  std::vector<float> mono;
  std::vector<float> second;
  uint64_t total_frames = 0;
  bool too_long = false;

  // Drains every frame the decoder holds. Returns 0 to go on, 1 to end the
  // stream, or a negative error that fails the decode.
  auto drain = [&]() -> int {
    for (;;) {
      const int err = avcodec_receive_frame(decoder.get(), frame.get());
      if (err == AVERROR(EAGAIN) || err == AVERROR_INVALIDDATA) return 0;
      if (err == AVERROR_EOF) return 1;
      if (err < 0) return err;
      // Checked before the frame is mixed or resampled, so the output never
      // grows past the limit.
      if (total_frames + static_cast<uint64_t>(std::max(frame->nb_samples, 0)) > max_frames) {
        av_frame_unref(frame.get());
        too_long = true;
        return 1;
      }
      const bool mixed = mode == ChannelMode::kMonoMix ? mixer.mix(*frame, mono) : mixer.split_two(*frame, mono, second);
      if (!mixed) {
        av_frame_unref(frame.get());
        return AVERROR(ENOSYS);
      }
      total_frames += static_cast<uint64_t>(frame->nb_samples);
      resamplers[0].push(mono);
      if (outputs == 2) resamplers[1].push(second);
      av_frame_unref(frame.get());
    }
  };

  const int index = stream->index;
  bool ended = false;
  while (!ended && av_read_frame(format.get(), packet.get()) >= 0) {
    if (packet->stream_index != index) {
      av_packet_unref(packet.get());
      continue;
    }
    const int sent = avcodec_send_packet(decoder.get(), packet.get());
    av_packet_unref(packet.get());
    if (sent == AVERROR_INVALIDDATA) continue;  // damaged packet: skip it
    if (sent == AVERROR_EOF) break;
    if (sent < 0 && sent != AVERROR(EAGAIN)) return Failure{"Error decoding audio frame: " + av_error_text(sent)};
    const int drained = drain();
    if (drained < 0) return Failure{"Error decoding audio frame: " + av_error_text(drained)};
    ended = drained == 1;
  }
  // Frames the decoder still holds (codec delay) belong to the signal too.
  // An error while flushing is a damaged tail: keep what was decoded.
  if (!ended && avcodec_send_packet(decoder.get(), nullptr) >= 0) (void)drain();
  if (too_long) {
    return Failure{std::string(kTooLong) + duration_text(max_secs)};
  }

  if (total_frames == 0) return Failure{"Decoded 0 valid audio samples from stream"};
  for (auto& resampler : resamplers) out.channels.push_back(resampler.finish());
  out.duration_secs = static_cast<float>(static_cast<double>(total_frames) / static_cast<double>(rate));
  normalise_peak(out.channels);
  return out;
}

}  // namespace

Result<DecodedAudio> decode_to_mono(std::span<const uint8_t> bytes, std::string_view extension, uint32_t max_secs) {
  return decode_to_mono(MemoryBytes(bytes), extension, max_secs);
}

Result<DecodedAudio> decode_to_mono(const ByteSource& bytes, std::string_view extension, uint32_t max_secs) {
  auto decoded = decode_channels(bytes, extension, max_secs, ChannelMode::kMonoMix);
  if (!decoded.ok()) return Failure{decoded.error()};
  auto& d = decoded.value();
  return DecodedAudio{std::move(d.channels[0]), d.sample_rate, d.channels_declared, d.duration_secs};
}

Result<DecodedStereo> decode_to_stereo(std::span<const uint8_t> bytes, std::string_view extension,
                                       uint32_t max_secs) {
  auto decoded = decode_channels(MemoryBytes(bytes), extension, max_secs, ChannelMode::kTwoChannels);
  if (!decoded.ok()) return Failure{decoded.error()};
  auto& d = decoded.value();
  return DecodedStereo{std::move(d.channels[0]), std::move(d.channels[1]), d.sample_rate, d.channels_declared,
                       d.duration_secs};
}

}  // namespace quaverly
