// Percent-decoding for request paths and query values.
#pragma once
#include <string>
#include <string_view>

namespace quaverly::desktop {

// "%XX" becomes the byte XX; a "%" without two hex digits stays as it is.
std::string percent_decoded(std::string_view text);

}  // namespace quaverly::desktop
