// The archive's bytes are placed in the executable by embedded_archive.S.
#include "archive.h"

extern "C" const std::uint8_t quaverly_page_archive_begin[];
extern "C" const std::uint8_t quaverly_page_archive_end[];

namespace quaverly::desktop {

std::span<const std::uint8_t> embedded_archive() {
  return {quaverly_page_archive_begin, std::size_t(quaverly_page_archive_end - quaverly_page_archive_begin)};
}

}  // namespace quaverly::desktop
