// Packing runs at build time only (the host's brotli encoder); the shell
// itself only decodes.
#include <brotli/encode.h>

#include "archive.h"

namespace quaverly::desktop {
namespace {

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  // Shifts from the low byte up, so the bytes don't depend on the host's own order: 0x0102 is
  // written as 02 01 00 00.
  for (int shift = 0; shift < 32; shift += 8) out.push_back(std::uint8_t(v >> shift));
}

}  // namespace

Result<std::vector<std::uint8_t>> pack_archive(const std::vector<ArchiveFile>& files, int quality) {
  std::vector<std::uint8_t> out(kArchiveMagic.begin(), kArchiveMagic.end());
  put_u32(out, std::uint32_t(files.size()));
  for (const auto& file : files) {
    // The paths become the archive's lookup keys and requests arrive as "/index.html", so a key
    // without the leading slash would never be found.
    if (file.path.empty() || file.path[0] != '/') return fail("archive path must start with '/': " + file.path);
    if (file.bytes.size() > 0xffffffffu) return fail("file too large for the archive: " + file.path);
    // Brotli answers 0 when it can give no bound for the size; the next line then substitutes a
    // guess with 1024 spare bytes.
    std::size_t packed_size = BrotliEncoderMaxCompressedSize(file.bytes.size());
    if (packed_size == 0) packed_size = file.bytes.size() + 1024;
    std::vector<std::uint8_t> packed(packed_size);
    // packed_size goes in as the buffer's capacity and comes back as the stream's length, which
    // the size field and the final copy both rely on.
    if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, file.bytes.size(),
                               file.bytes.data(), &packed_size, packed.data())) {
      return fail("brotli could not compress " + file.path);
    }
    put_u32(out, std::uint32_t(file.path.size()));
    out.insert(out.end(), file.path.begin(), file.path.end());
    put_u32(out, std::uint32_t(file.bytes.size()));
    put_u32(out, std::uint32_t(packed_size));
    out.insert(out.end(), packed.begin(), packed.begin() + std::ptrdiff_t(packed_size));
  }
  return out;
}

}  // namespace quaverly::desktop
