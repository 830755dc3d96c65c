// Bytes that pass between the engine worker and its helpers: each decoder
// must refuse them with a message or give a record that encodes, decodes
// and encodes again to the same bytes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "quaverly/comparison/encoding.hpp"

namespace {

template <class Decode, class Encode>
void check_round_trip(std::span<const uint8_t> bytes, Decode decode, Encode encode) {
  const auto first = decode(bytes);
  if (!first) return;
  const std::vector<uint8_t> once = encode(first.value());
  const auto second = decode(once);
  if (!second) __builtin_trap();
  if (encode(second.value()) != once) __builtin_trap();
}

}  // namespace

// Every input goes to all three decoders, so one seed's mutations reach the
// others' paths too.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  check_round_trip(bytes, quaverly::decode_features, quaverly::encode_features);
  check_round_trip(bytes, quaverly::decode_job, quaverly::encode_job);
  check_round_trip(bytes, quaverly::decode_job_result, quaverly::encode_job_result);
  return 0;
}
