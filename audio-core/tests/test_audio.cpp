/*
 * Builds test signals in memory, turns them into WAV bytes and measures their pitch, so a test can
 * make its input and check the result without stored audio. Samples are floats, and the WAV writer
 * assembles its header from small helpers that append to one byte vector. The text functions go
 * through the byte functions, so both report failure by throwing std::runtime_error.
 */
#include "test_audio.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <numbers>
#include <stdexcept>

namespace quaverly::test {

std::vector<float> sine(double freq_hz, double secs, uint32_t rate, float amplitude) {
  // Rounding keeps a product just under a whole number from losing a sample: 0.29 s at 100 Hz
  // gives 29, not 28.
  const auto n = static_cast<std::size_t>(std::llround(secs * rate));
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * freq_hz * static_cast<double>(i) / rate));
  }
  return out;
}

namespace {
void put_u32(std::vector<uint8_t>& b, uint32_t v) {
  // Lowest byte first, as RIFF requires on any host: 0x01020304 is appended as 04 03 02 01.
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_tag(std::vector<uint8_t>& b, const char* tag) {
  for (const char* c = tag; *c != '\0'; ++c) b.push_back(static_cast<uint8_t>(*c));
}
void put_u16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
}  // namespace

std::vector<uint8_t> wav_s16(const std::vector<float>& interleaved, uint32_t rate, uint16_t channels) {
  const auto data_bytes = static_cast<uint32_t>(interleaved.size() * 2);
  std::vector<uint8_t> b;
  b.reserve(44 + data_bytes);
  put_tag(b, "RIFF");
  // The RIFF size leaves out its own tag and size field, so it is the 44 header bytes less 8, plus
  // the data.
  put_u32(b, 36 + data_bytes);
  put_tag(b, "WAVEfmt ");
  put_u32(b, 16);
  put_u16(b, 1);
  put_u16(b, channels);
  put_u32(b, rate);
  put_u32(b, rate * channels * 2);
  put_u16(b, static_cast<uint16_t>(channels * 2));
  put_u16(b, 16);
  put_tag(b, "data");
  put_u32(b, data_bytes);
  for (float x : interleaved) {
    // Clamping first keeps the value within ±32767, so the narrowing to 16 bits cannot wrap.
    const long v = std::lround(std::clamp(x, -1.0f, 1.0f) * 32767.0f);
    put_u16(b, static_cast<uint16_t>(static_cast<int16_t>(v)));
  }
  return b;
}

double zero_crossing_hz(const std::vector<float>& x, uint32_t rate) {
  const std::size_t from = x.size() / 4, to = 3 * x.size() / 4;
  std::size_t first = 0, last = 0, count = 0;
  for (std::size_t i = from + 1; i < to; ++i) {
    if (x[i - 1] < 0.0f && x[i] >= 0.0f) {
      if (count == 0) first = i;
      last = i;
      ++count;
    }
  }
  // Crossings bound whole periods, so three at samples 100, 200 and 300 at rate 1000 give 2 * 1000
  // / 200 = 10 Hz. Fewer than two bound no period and return 0.
  return count < 2 ? 0.0 : static_cast<double>(count - 1) * rate / static_cast<double>(last - first);
}

std::vector<uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_text(const std::filesystem::path& path) {
  const auto bytes = read_file(path);
  return {bytes.begin(), bytes.end()};
}

void write_text(const std::filesystem::path& path, const std::string& text) {
  write_file(path, std::vector<uint8_t>(text.begin(), text.end()));
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quaverly-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern holds the real folder name only after this call.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports a failed removal without throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

}  // namespace quaverly::test
