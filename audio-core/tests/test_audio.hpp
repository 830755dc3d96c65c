#pragma once
// Test audio: synthesised signals, and files made at test time with the
// ffmpeg command line in a temporary folder.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quaverly::test {

std::vector<float> sine(double freq_hz, double secs, uint32_t rate, float amplitude = 0.5f);

// 16-bit PCM WAV of interleaved samples in -1..1.
std::vector<uint8_t> wav_s16(const std::vector<float>& interleaved, uint32_t rate, uint16_t channels);

// Frequency from rising zero crossings over the middle half of a signal,
// away from edges where processing frames are only partly filled.
double zero_crossing_hz(const std::vector<float>& x, uint32_t rate);

std::vector<uint8_t> read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);
// The same for text.
std::string read_text(const std::filesystem::path& path);
void write_text(const std::filesystem::path& path, const std::string& text);

// A folder removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Runs a shell command quietly; true when it exits 0.
bool run(const std::string& command);

}  // namespace quaverly::test
