/*
 * Wraps the Linux calls that map and release anonymous memory and that tune glibc's heap; a zero
 * argument to the tuning calls changes nothing.
 */
#include "platform/pages.hpp"

#include <climits>

#include <malloc.h>
#include <sys/mman.h>

namespace platform {

void* map_pages(std::size_t bytes) {
  if (bytes == 0) return nullptr;
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // mmap reports failure as MAP_FAILED, which is not null, so it is turned into null here.
  return p == MAP_FAILED ? nullptr : p;
}

void unmap_pages(void* memory, std::size_t bytes) {
  if (memory) ::munmap(memory, bytes);
}

void release_free_heap() { ::malloc_trim(0); }

void limit_heap_arenas(unsigned arenas) {
  if (arenas > 0) ::mallopt(M_ARENA_MAX, static_cast<int>(arenas));
}

void map_large_blocks(std::size_t bytes) {
  // mallopt takes an int, so a size above INT_MAX is ignored rather than narrowed.
  if (bytes > 0 && bytes <= static_cast<std::size_t>(INT_MAX)) ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(bytes));
}

}  // namespace platform
