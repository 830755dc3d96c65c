#pragma once
// The compact binary encoding between the engine worker and its helpers:
// fields in declaration order without names; unsigned integers and lengths
// as little-endian base-128 varints (at most 5 bytes for 32 bits); signed
// ones zigzag-mapped first; floats as their 4 raw little-endian bytes; text
// and sequences as a length then the items; an optional as a 0/1 byte then
// the value; a variant as its index then its fields. Decoding checks every
// byte it reads and never reads past its buffer: truncated input, an
// over-long integer, a bad boolean or option byte, invalid UTF-8, a value out
// of its field's range or bytes left over all fail.
#include <cstdint>
#include <span>
#include <vector>

#include "quaverly/comparison/jobs.hpp"
#include "quaverly/features/features.hpp"
#include "quaverly/result.hpp"

namespace quaverly {

// The record without its samples, which travel beside it.
std::vector<uint8_t> encode_features(const TrackFeatures& features);
// The record with empty samples.
Result<TrackFeatures> decode_features(std::span<const uint8_t> bytes);

std::vector<uint8_t> encode_job(const HelperJob& job);
Result<HelperJob> decode_job(std::span<const uint8_t> bytes);

std::vector<uint8_t> encode_job_result(const HelperJobResult& result);
Result<HelperJobResult> decode_job_result(std::span<const uint8_t> bytes);

}  // namespace quaverly
