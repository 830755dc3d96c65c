// The command line's operator new: as the standard one, and a block of
// several megabytes (a track's spectra, chroma and passage tables run to
// tens of them) is offered to the kernel for transparent huge pages. Where
// the system grants them on request (the usual "madvise" setting) a track's
// arrays take a page fault and a TLB entry per 2 MB instead of per 4 kB:
// about 2.5 % less processor time for a comparison. Elsewhere the advice is
// ignored. The default operator delete frees what malloc gave. Under the
// address sanitizer, which keeps its own operator new, this file is empty.
#if !defined(__SANITIZE_ADDRESS__)
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
constexpr std::size_t kAdviseFrom = 2 * kHugePage;

void advise_huge_pages(void* block, std::size_t size) {
  const auto begin = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (begin + size) & ~(kHugePage - 1);
  // Only the whole huge pages inside the block; advice is never an error.
  if (last > first) (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

void* allocate(std::size_t size) {
  if (size == 0) size = 1;
  for (;;) {
    if (void* block = std::malloc(size)) {
      if (size >= kAdviseFrom) advise_huge_pages(block, size);
      return block;
    }
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }

#endif
