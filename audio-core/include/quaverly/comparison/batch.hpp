#pragma once
// The folder check's rows and its CSV report.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quaverly/comparison/report.hpp"

namespace quaverly {

inline constexpr const char* kBatchReadError = "Could not read the file";

struct BatchRow {
  std::string file;
  std::string verdict;          // empty on failure
  std::string closest_passage;  // "A m:ss-m:ss / B m:ss-m:ss", or empty
  std::optional<std::string> error;
  float score = 0.0f;
  float harmony = 0.0f;
  float melody = 0.0f;
  float sound = 0.0f;
  float rhythm = 0.0f;
  bool shared_recording = false;
};

// True for names ending (in any case) in .wav, .mp3, .flac, .m4a, .aac,
// .ogg, .oga or .opus.
bool is_batch_audio_file(std::string_view name);

BatchRow batch_row(std::string file, const SimilarityReport& report);
BatchRow batch_error_row(std::string file, std::string error);

// The whole CSV text, every line ending in "\n": the header lines, then a
// line per row. The parts serve a host that writes each row as it finishes.
std::string batch_csv(std::string_view reference_name, const std::vector<BatchRow>& rows);
std::string batch_csv_header(std::string_view reference_name);
std::string batch_csv_line(const BatchRow& row);

}  // namespace quaverly
