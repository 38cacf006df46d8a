#pragma once
// Large short-lived working areas taken straight from the system and given
// back whole when freed, so they never stay behind in the allocator's pools.

#include <cstddef>

namespace platform {

// Zero-filled memory of at least `bytes`, or null when the system refuses.
void* map_pages(std::size_t bytes);
// Returns memory from map_pages; `bytes` as asked for.
void unmap_pages(void* memory, std::size_t bytes);

// Hands the free pages of the allocator's pools back to the system.
void release_free_heap();

// At most `arenas` pools for the allocator, however many threads allocate:
// threads that mostly wait need no heap each, and every pool keeps what it
// freed until it is trimmed. Call before the threads start.
void limit_heap_arenas(unsigned arenas);

// Blocks of at least `bytes` come straight from the system and go back to it
// when freed, always: the allocator otherwise raises that bound as large
// blocks are freed, and then keeps large replies' space in its pools, spread
// over them, long after. Call before the threads start.
void map_large_blocks(std::size_t bytes);

}  // namespace platform
