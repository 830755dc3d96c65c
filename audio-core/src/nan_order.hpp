#pragma once
// An order on floats with NaN above every number, so sorting and selection
// are well defined on any input. A function object rather than a function,
// so the algorithms inline it (a function pointer stays an indirect call per
// comparison in WebAssembly).
#include <cmath>

namespace quaverly {

inline constexpr auto less_nan_last = [](float a, float b) { return a < b || (!std::isnan(a) && std::isnan(b)); };

}  // namespace quaverly
