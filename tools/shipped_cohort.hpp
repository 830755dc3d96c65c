#pragma once
// The shipped reference chord-path set (assets/cohort.bin), compiled into
// every program that links quaverly_shipped_cohort, so it needs no path:
//   auto set = quaverly::load_cohort(quaverly::shipped_cohort_bytes());
#include <cstdint>
#include <span>

namespace quaverly {

std::span<const uint8_t> shipped_cohort_bytes();

}  // namespace quaverly
