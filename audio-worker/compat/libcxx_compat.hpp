#pragma once
// Forced into every WebAssembly compile: fills in what Emscripten 3.1.6's
// libc++ lacks of the C++20 library, so the engine has one source for both
// builds.
#include <bit>

#if !defined(__cpp_lib_bit_cast)
namespace std {
template <class To, class From>
  requires(sizeof(To) == sizeof(From) && is_trivially_copyable_v<To> && is_trivially_copyable_v<From>)
constexpr To bit_cast(const From& from) noexcept {
  return __builtin_bit_cast(To, from);
}
}  // namespace std
#endif
