#pragma once
// Names from the file system are bytes; every text the engine and its hosts
// write (JSON, CSV, messages) is UTF-8.
#include <string>
#include <string_view>

namespace quaverly {

// The text with every ill-formed part replaced by U+FFFD, one for each
// maximal ill-formed subpart (the Unicode standard's recommended practice,
// which is also what the JSON writer does when it replaces): a stray byte is
// one replacement, a sequence cut short is one, well-formed text is kept.
std::string valid_utf8(std::string_view bytes);

}  // namespace quaverly
