#pragma once
// The report and progress records as JSON: members in the records' order at
// every level, 32-bit floats as the shortest text that reads back to the
// same float, NaN and infinities as null, absent optional members as null.
// Builds and dumps only, so it compiles without exceptions too.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quaverly/comparison/report.hpp"

namespace quaverly {

// Ordered members and 32-bit floats, so a float is written as itself.
using ReportJson = nlohmann::basic_json<nlohmann::ordered_map, std::vector, std::string, bool, std::int64_t,
                                        std::uint64_t, float>;

ReportJson to_json_value(const TimestampWindow& window);
ReportJson to_json_value(const SimilarityReport& report);
ReportJson to_json_value(const PipelineProgress& progress);

// Compact text; invalid UTF-8 in a text (a file name, say) becomes U+FFFD.
std::string dump_json(const ReportJson& value);

std::string report_json(const SimilarityReport& report);
std::string progress_json(const PipelineProgress& progress);

}  // namespace quaverly
