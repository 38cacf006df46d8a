#pragma once
// The process's limit on open descriptors (files, sockets).

#include <cstddef>

namespace platform {

// Raises the soft limit to the hard one where it is lower; the limit in
// force afterwards, or 0 when there is none the system reports.
std::size_t raise_descriptor_limit();

}  // namespace platform
