// The reference-set file is read from beside the worker: a damaged or crafted
// one must fail with the damaged-file message or load into a set whose
// lookup stays in bounds.
#include <cstdint>
#include <span>
#include <vector>

#include "quaverly/matching/cohort.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto set = quaverly::load_cohort(std::span<const uint8_t>(data, size));
  if (!set) return 0;
  std::vector<quaverly::ChromaFrame> query(32);
  for (size_t i = 0; i < query.size(); ++i) query[i][i % 12] = 1.0f;
  if (auto common = quaverly::cohort_lookup(&set.value(), query, 32.0f)) (void)quaverly::cohort_sentence(*common);
  return 0;
}
