#pragma once
// The passage search's single-best form, shared by the melody comparison.
#include <optional>
#include <span>
#include <vector>

#include "quaverly/matching/passages.hpp"

namespace quaverly::detail {

// The single best passage of a against each of the equally long bs (shift
// 0), if any: the same as one search per b, in one pass over the lines.
std::vector<std::optional<Passage>> best_passages(std::span<const ChromaFrame> a,
                                                  std::span<const std::span<const ChromaFrame>> bs,
                                                  std::span<const float> speeds);

}  // namespace quaverly::detail
