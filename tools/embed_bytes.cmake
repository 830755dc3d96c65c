# Writes OUTPUT, a C++ source whose function NAME (namespace quaverly)
# returns the bytes of INPUT, so a program carries the file inside itself.
# cmake -DINPUT=... -DOUTPUT=... -DNAME=... -P embed_bytes.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
# 32 bytes to a line.
string(REPEAT "[0-9a-f]" 64 line_pattern)
string(REGEX REPLACE "(${line_pattern})" "\\1\n" hex "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
string(REPLACE "\n" "\"\n    \"" escaped "${escaped}")
get_filename_component(input_name "${INPUT}" NAME)
file(WRITE "${OUTPUT}.tmp"
"// Generated at build time from ${input_name}; do not edit.
#include <cstddef>
#include <cstdint>
#include <span>

namespace quaverly {
namespace {
constexpr char kBytes[] =
    \"${escaped}\";
}  // namespace

std::span<const uint8_t> ${NAME}() {
  return {reinterpret_cast<const uint8_t*>(kBytes), std::size_t{${size}}};
}

}  // namespace quaverly
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
