#pragma once
// Test seam: the long reads of the stores (a page, a search, a listing, an
// export) call read_hook with their name in the middle of their read, while
// it holds its snapshot of the file, so a test can hold one there and write
// meanwhile; the command-line backup calls it after each database it copied,
// the restore at each of its steps, and a rename that may not replace
// ("name claimed") between the two steps it takes where the system has no
// such rename.
// No hook set: nothing happens.

#include <cstddef>
#include <functional>
#include <string_view>

namespace common {

void set_read_hook(std::function<void(std::string_view read)> hook);
void read_hook(std::string_view read);

// Test seam: each time one more long read waits at a file's closed gate,
// gate_hook is called with the number of that file's long reads not let in
// yet (the one that closed it among them).
void set_gate_hook(std::function<void(std::size_t waiting)> hook);
void gate_hook(std::size_t waiting);

}  // namespace common
