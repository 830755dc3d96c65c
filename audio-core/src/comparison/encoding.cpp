/*
 * Turns track features, jobs and job results into compact byte records and back. Integers are
 * written as variable-length groups of seven bits, floats as four little-endian bytes, and lists
 * and strings after their length. The put overloads write the fields of each type in a fixed
 * order, and the read overloads must take them in the same order, because a record holds no field
 * names or tags. Encoding goes through encode_record, which measures first and then writes;
 * decoding goes through decode_record, which gives either a whole record or a named failure.
 */
#include "quaverly/comparison/encoding.hpp"

#include <array>
#include <bit>  // std::endian
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

namespace quaverly {
namespace {

constexpr const char* kTruncated = "truncated record";

// Floats go out as their bit pattern, so NaN payloads and -0 survive.
constexpr bool kLittleEndian = std::endian::native == std::endian::little;

// Puts the sign in the lowest bit so that small negative numbers stay short: 0, -1, 1, -2 become
// 0, 1, 2, 3. Without it, -1 would take five bytes.
uint32_t zigzag(int32_t n) { return (static_cast<uint32_t>(n) << 1) ^ static_cast<uint32_t>(n >> 31); }
// For 3 the half is 1 and the odd bit gives a mask of all ones, so the result is -2.
int32_t unzigzag(uint32_t u) { return static_cast<int32_t>((u >> 1) ^ (0u - (u & 1u))); }

// ---------------------------------------------------------------- writing
// A record is written twice through the same functions: into a counter for
// its exact size, then into a buffer of that size, so a track record of
// megabytes is allocated once and written without capacity checks.

class SizeCounter {
 public:
  void byte(uint8_t) { ++size_; }
  void bytes(const void*, std::size_t n) { size_ += n; }
  std::size_t size() const { return size_; }

 private:
  std::size_t size_ = 0;
};

// Does no bounds check of its own: the buffer must have the size that SizeCounter found for the
// same, unchanged record.
class ByteWriter {
 public:
  explicit ByteWriter(uint8_t* at) : at_(at) {}
  void byte(uint8_t b) { *at_++ = b; }
  void bytes(const void* p, std::size_t n) {
    // An empty vector may give a null pointer, which memcpy must not receive even for zero bytes.
    if (n != 0) std::memcpy(at_, p, n);
    at_ += n;
  }

 private:
  uint8_t* at_;
};

// Seven bits at a time, lowest first, with the top bit set on all but the last byte. 300 becomes
// AC 02; values below 128 take one byte and the largest take five.
template <class S>
void put_varint(S& s, uint32_t v) {
  while (v >= 0x80) {
    s.byte(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  s.byte(static_cast<uint8_t>(v));
}

// Lengths and counts; nothing the engine makes comes near 2^32 items.
template <class S>
void put_length(S& s, std::size_t n) {
  put_varint(s, static_cast<uint32_t>(n));
}

// The overload follows the field's type, so changing a field from unsigned to signed changes its
// bytes. A double field would be ambiguous here and does not compile.
template <class S>
void put(S& s, uint32_t v) {
  put_varint(s, v);
}
template <class S>
void put(S& s, uint16_t v) {
  put_varint(s, v);
}
template <class S>
void put(S& s, int32_t v) {
  put_varint(s, zigzag(v));
}
template <class S>
void put(S& s, bool v) {
  s.byte(v ? 1 : 0);
}
template <class S>
void put(S& s, float v) {
  uint32_t bits = 0;  // std::bit_cast is missing from the WebAssembly build's libc++
  std::memcpy(&bits, &v, sizeof bits);
  // Shifting gives the same byte order on any machine: 1.0f has the bits 3F800000 and is written
  // 00 00 80 3F.
  const uint8_t b[4] = {static_cast<uint8_t>(bits), static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits >> 16),
                        static_cast<uint8_t>(bits >> 24)};
  s.bytes(b, 4);
}
template <class S>
void put_floats(S& s, const float* p, std::size_t n) {
  // On a little-endian machine memory already has the record's byte order, so the whole block is
  // copied at once; the other branch writes the same bytes one float at a time.
  if constexpr (kLittleEndian) {
    s.bytes(p, n * sizeof(float));
  } else {
    for (std::size_t i = 0; i < n; ++i) put(s, p[i]);
  }
}
template <class S>
void put(S& s, const std::string& v) {
  // The length counts bytes, not characters.
  put_length(s, v.size());
  s.bytes(v.data(), v.size());
}
// The size is part of the type, so no count is written; changing N changes the format.
template <class S, std::size_t N>
void put(S& s, const std::array<float, N>& v) {
  put_floats(s, v.data(), N);
}
template <class S>
void put(S& s, const std::vector<float>& v) {
  put_length(s, v.size());
  put_floats(s, v.data(), v.size());
}
template <class S, std::size_t N>
void put(S& s, const std::vector<std::array<float, N>>& v) {
  // The rows are copied as one flat run of floats, which holds only if the arrays have no padding.
  static_assert(sizeof(std::array<float, N>) == N * sizeof(float));
  put_length(s, v.size());
  put_floats(s, v.empty() ? nullptr : v.front().data(), v.size() * N);
}
// The float vectors above are more specialised and win over this one. Overloads for element types
// declared further down are still found at instantiation, through the namespace of S.
template <class S, class T>
void put(S& s, const std::vector<T>& v) {
  put_length(s, v.size());
  for (const T& x : v) put(s, x);
}
template <class S, class T>
void put(S& s, const std::optional<T>& v) {
  s.byte(v ? 1 : 0);
  if (v) put(s, *v);
}
// The index comes before the value, so the order of the variant's types is part of the format:
// reordering them makes older records decode as another type.
template <class S, class... T>
void put(S& s, const std::variant<T...>& v) {
  put_length(s, v.index());
  std::visit([&s](const auto& alternative) { put(s, alternative); }, v);
}

template <class S>
void put(S& s, const Section& x) {
  put(s, x.start_frame);
  put(s, x.end_frame);
  put(s, x.start_sec);
  put(s, x.end_sec);
  put(s, x.duration_secs);
}
template <class S>
void put(S& s, const RhythmProfile& x) {
  put(s, x.tempo_bpm);
  put(s, x.onset_envelope);
  put(s, x.autocorrelation);
}
template <class S>
void put(S& s, const TimbreProfile& x) {
  put(s, x.mfcc_mean);
  put(s, x.mfcc_variance);
  put(s, x.centroid_hz);
  put(s, x.rolloff_hz);
  put(s, x.description);
  put(s, x.texture_histogram);
}
template <class S>
void put(S& s, const LandmarkPeak& x) {
  put(s, x.frame);
  put(s, x.bin);
}
// Field order here must match the read for TrackFeatures exactly. A field added to one alone
// shifts everything after it.
template <class S>
void put(S& s, const TrackFeatures& x) {
  put(s, x.duration_secs);
  put(s, x.sample_rate);
  put(s, x.channels);
  put(s, x.sha256_hex);
  put(s, x.frame_count);
  put(s, x.chroma);
  put(s, x.sections);
  put(s, x.section_rhythm);
  put(s, x.section_timbre);
  put(s, x.band_onsets);
  put(s, x.beats);
  put(s, x.melody);
  put(s, x.landmarks);
}

// One body serves the two job types with the same fields; the variant index written before it
// tells them apart.
template <class S, class Job>
  requires std::is_same_v<Job, ChancePassagesJob> || std::is_same_v<Job, PassagesJob>
void put(S& s, const Job& x) {
  put(s, x.speeds);
  put(s, x.first_shift);
  put(s, x.end_shift);
}
template <class S>
void put(S& s, const AlignmentJob& x) {
  put(s, x.a_start_frame);
  put(s, x.a_end_frame);
  put(s, x.b_start_frame);
  put(s, x.b_end_frame);
  put(s, x.shift);
}
template <class S>
void put(S& s, const MelodyJob& x) {
  put(s, x.shift);
  put(s, x.speeds);
}
// Has no fields, so such a job is encoded as its variant index alone.
template <class S>
void put(S&, const SharedRecordingJob&) {}

template <class S>
void put(S& s, const Passage& x) {
  put(s, x.a_start_frame);
  put(s, x.a_end_frame);
  put(s, x.b_start_frame);
  put(s, x.b_end_frame);
  put(s, x.mean_similarity);
  put(s, x.score);
  put(s, x.semitone_shift);
}
template <class S>
void put(S& s, const PassageList& x) {
  put(s, x.passages);
}
template <class S>
void put(S& s, const AlignmentMeasures& x) {
  put(s, x.diagonal);
  put(s, x.centred);
  put(s, x.dtw_at_shift);
  put(s, x.dtw_at_tritone);
}
template <class S>
void put(S& s, const TimestampWindow& x) {
  put(s, x.track_a_start_sec);
  put(s, x.track_a_end_sec);
  put(s, x.track_b_start_sec);
  put(s, x.track_b_end_sec);
  put(s, x.window_similarity_pct);
  put(s, x.formatted_range);
  put(s, x.semitone_shift);
  put(s, x.similarity);
}
template <class S>
void put(S& s, const MelodyAnalysis& x) {
  put(s, x.matching_passage);
  put(s, x.melody_match_pct);
  put(s, x.voiced_pct_a);
  put(s, x.voiced_pct_b);
  put(s, x.melody_cover_pct);
}
template <class S>
void put(S& s, const SampleMatch& x) {
  put(s, x.detected);
  put(s, x.ratio);
  put(s, x.landmarks);
  put(s, x.a_start_frame);
  put(s, x.a_end_frame);
  put(s, x.b_start_frame);
  put(s, x.b_end_frame);
  put(s, x.speed);
  put(s, x.semitones);
}

// Both passes must see the same calls, so a put must not depend on which of the two sinks it
// writes to.
template <class T>
std::vector<uint8_t> encode_record(const T& record) {
  SizeCounter counter;
  put(counter, record);
  std::vector<uint8_t> out(counter.size());
  ByteWriter writer(out.data());
  put(writer, record);
  return out;
}

// ---------------------------------------------------------------- reading
// Every read checks what is left first; a failure names itself and the
// reads chained after it are skipped.

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes) : at_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  std::size_t remaining() const { return static_cast<std::size_t>(end_ - at_); }
  const char* error() const { return error_; }

  // Returns false so that a read can end with "return r.fail(...)"; the chained reads then stop
  // and the first reason is kept.
  bool fail(const char* why) {
    error_ = why;
    return false;
  }
  bool byte(uint8_t& b) {
    if (at_ == end_) return fail(kTruncated);
    b = *at_++;
    return true;
  }
  bool take(std::size_t n, const uint8_t*& p) {
    // Comparing with what is left, rather than moving the pointer first, keeps a huge n from
    // overflowing the address.
    if (remaining() < n) return fail(kTruncated);
    p = at_;
    at_ += n;
    return true;
  }

 private:
  const uint8_t* at_;
  const uint8_t* end_;
  const char* error_ = kTruncated;
};

bool read_varint(Reader& r, uint32_t& out) {
  uint32_t v = 0;
  // Stops after five bytes at the latest: the check at shift 28 lets through only values up to
  // 0x0F, which have no continuation bit.
  for (int shift = 0;; shift += 7) {
    uint8_t b = 0;
    if (!r.byte(b)) return false;
    // The fifth byte holds bits 28..31 only; more would not fit 32 bits.
    if (shift == 28 && b > 0x0F) return r.fail("over-long integer");
    v |= static_cast<uint32_t>(b & 0x7F) << shift;
    if (b < 0x80) {
      out = v;
      return true;
    }
  }
}

// The fewest bytes an item can take, so a count is checked against what is
// left before anything is allocated for it.
template <class T>
constexpr std::size_t kMinSize = 1;
// Two integers of at least one byte and three floats, 14 in all. These sizes must not exceed the
// true minimum, or short but valid lists are refused; adjust them when fields change.
template <>
constexpr std::size_t kMinSize<Section> = 2 + 3 * 4;
template <>
constexpr std::size_t kMinSize<RhythmProfile> = 4 + 2;
// 60 floats and the length byte of an empty description: 241 bytes.
template <>
constexpr std::size_t kMinSize<TimbreProfile> = (13 + 13 + 2 + 32) * 4 + 1;
template <>
constexpr std::size_t kMinSize<LandmarkPeak> = 2;
template <>
constexpr std::size_t kMinSize<Passage> = 4 + 2 * 4 + 1;

bool read_count(Reader& r, std::size_t item_bytes, uint32_t& n) {
  if (!read_varint(r, n)) return false;
  // Dividing avoids the overflow that n times item_bytes could have. With 100 bytes left, at most
  // 7 sections of 14 bytes are accepted.
  if (n > r.remaining() / item_bytes) return r.fail(kTruncated);
  return true;
}

bool read(Reader& r, uint32_t& v) { return read_varint(r, v); }
bool read(Reader& r, uint16_t& v) {
  uint32_t u = 0;
  if (!read_varint(r, u)) return false;
  if (u > 0xFFFF) return r.fail("integer out of range");
  v = static_cast<uint16_t>(u);
  return true;
}
bool read(Reader& r, int32_t& v) {
  uint32_t u = 0;
  if (!read_varint(r, u)) return false;
  v = unzigzag(u);
  return true;
}
bool read(Reader& r, bool& v) {
  uint8_t b = 0;
  if (!r.byte(b)) return false;
  // Only 0 and 1 are accepted, matching what put writes.
  if (b > 1) return r.fail("invalid boolean");
  v = b == 1;
  return true;
}
// Copies byte by byte or with memcpy because floats in a record may start at any address. The
// caller must already have checked that 4 * n bytes are there.
void load_floats(const uint8_t* p, float* out, std::size_t n) {
  if constexpr (kLittleEndian) {
    if (n != 0) std::memcpy(out, p, n * sizeof(float));
  } else {
    for (std::size_t i = 0; i < n; ++i, p += 4) {
      const uint32_t bits = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
      std::memcpy(&out[i], &bits, sizeof bits);
    }
  }
}
bool read(Reader& r, float& v) {
  const uint8_t* p = nullptr;
  if (!r.take(4, p)) return false;
  load_floats(p, &v, 1);
  return true;
}

// Strict UTF-8: no over-long forms, surrogates or code points past U+10FFFF.
bool valid_utf8(const uint8_t* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    // Eight ASCII bytes at a time: most text here is hex digits and words.
    if (n - i >= 8) {
      uint64_t w = 0;
      std::memcpy(&w, p + i, 8);
      // The mask holds the top bit of each byte, so the test works in either byte order. A block
      // with a non-ASCII byte falls through to the code below, which handles one character and
      // returns to the loop.
      if ((w & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    const uint8_t c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    uint32_t cp = 0;
    uint32_t least = 0;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
      // The smallest code point that needs this length. C0 80 decodes to 0, below 0x80, and is
      // refused as over-long.
      least = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
      least = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
      least = 0x10000;
    } else {
      return false;
    }
    // Checked before the continuation bytes are read, so a character cut off at the end cannot
    // lead past the text.
    if (n - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const uint8_t b = p[i + k];
      if ((b & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: C3 A9 gives 3, then 3 * 64 + 41 = 233, which is
      // U+00E9.
      cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

bool read(Reader& r, std::string& v) {
  uint32_t n = 0;
  const uint8_t* p = nullptr;
  if (!read_count(r, 1, n) || !r.take(n, p)) return false;
  // Checked before assigning, so v keeps its old value when the text is refused.
  if (!valid_utf8(p, n)) return r.fail("invalid UTF-8");
  v.assign(reinterpret_cast<const char*>(p), n);
  return true;
}
template <std::size_t N>
bool read(Reader& r, std::array<float, N>& v) {
  const uint8_t* p = nullptr;
  if (!r.take(N * 4, p)) return false;
  load_floats(p, v.data(), N);
  return true;
}
bool read(Reader& r, std::vector<float>& v) {
  uint32_t n = 0;
  const uint8_t* p = nullptr;
  // The count check bounds n first, so the product cannot overflow even where size_t has 32 bits.
  if (!read_count(r, 4, n) || !r.take(std::size_t{n} * 4, p)) return false;
  v.resize(n);
  load_floats(p, v.data(), n);
  return true;
}
template <std::size_t N>
bool read(Reader& r, std::vector<std::array<float, N>>& v) {
  uint32_t n = 0;
  const uint8_t* p = nullptr;
  if (!read_count(r, 4 * N, n) || !r.take(std::size_t{n} * 4 * N, p)) return false;
  v.resize(n);
  // front() must not be called on an empty vector.
  if (n != 0) load_floats(p, v.front().data(), std::size_t{n} * N);
  return true;
}
template <class T>
bool read(Reader& r, std::vector<T>& v) {
  uint32_t n = 0;
  if (!read_count(r, kMinSize<T>, n)) return false;
  // Memory grows in proportion to the input, since read_count has bounded n. On a failure the
  // vector stays partly filled, and decode_record then discards the whole record.
  v.resize(n);
  for (T& x : v) {
    if (!read(r, x)) return false;
  }
  return true;
}
template <class T>
bool read(Reader& r, std::optional<T>& v) {
  uint8_t b = 0;
  if (!r.byte(b)) return false;
  if (b == 0) {
    v.reset();
    return true;
  }
  if (b != 1) return r.fail("invalid option byte");
  // The value is created empty in place and then filled, so T needs a default constructor.
  return read(r, v.emplace());
}
// Turns the run-time index into a type by trying the alternatives in turn: index 2 passes I = 0
// and 1 and is read at I = 2. An index past the last alternative ends in the failure.
template <std::size_t I = 0, class... T>
bool read_alternative(Reader& r, uint32_t index, std::variant<T...>& v) {
  if constexpr (I < sizeof...(T)) {
    if (index == I) return read(r, v.template emplace<I>());
    return read_alternative<I + 1>(r, index, v);
  } else {
    return r.fail("unknown variant");
  }
}
template <class... T>
bool read(Reader& r, std::variant<T...>& v) {
  uint32_t index = 0;
  return read_varint(r, index) && read_alternative(r, index, v);
}

bool read(Reader& r, Section& x) {
  return read(r, x.start_frame) && read(r, x.end_frame) && read(r, x.start_sec) && read(r, x.end_sec) &&
         read(r, x.duration_secs);
}
bool read(Reader& r, RhythmProfile& x) {
  return read(r, x.tempo_bpm) && read(r, x.onset_envelope) && read(r, x.autocorrelation);
}
bool read(Reader& r, TimbreProfile& x) {
  return read(r, x.mfcc_mean) && read(r, x.mfcc_variance) && read(r, x.centroid_hz) && read(r, x.rolloff_hz) &&
         read(r, x.description) && read(r, x.texture_histogram);
}
bool read(Reader& r, LandmarkPeak& x) { return read(r, x.frame) && read(r, x.bin); }
// The chain of && both fixes the reading order and stops at the first failure.
bool read(Reader& r, TrackFeatures& x) {
  return read(r, x.duration_secs) && read(r, x.sample_rate) && read(r, x.channels) && read(r, x.sha256_hex) &&
         read(r, x.frame_count) && read(r, x.chroma) && read(r, x.sections) && read(r, x.section_rhythm) &&
         read(r, x.section_timbre) && read(r, x.band_onsets) && read(r, x.beats) && read(r, x.melody) &&
         read(r, x.landmarks);
}

template <class Job>
  requires std::is_same_v<Job, ChancePassagesJob> || std::is_same_v<Job, PassagesJob>
bool read(Reader& r, Job& x) {
  return read(r, x.speeds) && read(r, x.first_shift) && read(r, x.end_shift);
}
bool read(Reader& r, AlignmentJob& x) {
  return read(r, x.a_start_frame) && read(r, x.a_end_frame) && read(r, x.b_start_frame) && read(r, x.b_end_frame) &&
         read(r, x.shift);
}
bool read(Reader& r, MelodyJob& x) { return read(r, x.shift) && read(r, x.speeds); }
// Nothing was written for it, so there is nothing to read and it cannot fail.
bool read(Reader&, SharedRecordingJob&) { return true; }

bool read(Reader& r, Passage& x) {
  return read(r, x.a_start_frame) && read(r, x.a_end_frame) && read(r, x.b_start_frame) && read(r, x.b_end_frame) &&
         read(r, x.mean_similarity) && read(r, x.score) && read(r, x.semitone_shift);
}
bool read(Reader& r, PassageList& x) { return read(r, x.passages); }
bool read(Reader& r, AlignmentMeasures& x) {
  return read(r, x.diagonal) && read(r, x.centred) && read(r, x.dtw_at_shift) && read(r, x.dtw_at_tritone);
}
bool read(Reader& r, TimestampWindow& x) {
  return read(r, x.track_a_start_sec) && read(r, x.track_a_end_sec) && read(r, x.track_b_start_sec) &&
         read(r, x.track_b_end_sec) && read(r, x.window_similarity_pct) && read(r, x.formatted_range) &&
         read(r, x.semitone_shift) && read(r, x.similarity);
}
bool read(Reader& r, MelodyAnalysis& x) {
  return read(r, x.matching_passage) && read(r, x.melody_match_pct) && read(r, x.voiced_pct_a) &&
         read(r, x.voiced_pct_b) && read(r, x.melody_cover_pct);
}
bool read(Reader& r, SampleMatch& x) {
  return read(r, x.detected) && read(r, x.ratio) && read(r, x.landmarks) && read(r, x.a_start_frame) &&
         read(r, x.a_end_frame) && read(r, x.b_start_frame) && read(r, x.b_end_frame) && read(r, x.speed) &&
         read(r, x.semitones);
}

// Succeeds only if the record uses up the input exactly. Leftover bytes are an error, which also
// catches many records read as the wrong type.
template <class T>
Result<T> decode_record(std::span<const uint8_t> bytes) {
  Reader r(bytes);
  T record{};
  if (!read(r, record)) return Failure{r.error()};
  if (r.remaining() != 0) return Failure{"trailing bytes"};
  return record;
}

}  // namespace

std::vector<uint8_t> encode_features(const TrackFeatures& features) { return encode_record(features); }
Result<TrackFeatures> decode_features(std::span<const uint8_t> bytes) { return decode_record<TrackFeatures>(bytes); }

std::vector<uint8_t> encode_job(const HelperJob& job) { return encode_record(job); }
// The decoded job is well formed, but its values, such as frame ranges and shifts, are not checked
// against any track here.
Result<HelperJob> decode_job(std::span<const uint8_t> bytes) { return decode_record<HelperJob>(bytes); }

std::vector<uint8_t> encode_job_result(const HelperJobResult& result) { return encode_record(result); }
Result<HelperJobResult> decode_job_result(std::span<const uint8_t> bytes) {
  return decode_record<HelperJobResult>(bytes);
}

}  // namespace quaverly
