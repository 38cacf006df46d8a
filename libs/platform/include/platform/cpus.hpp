#pragma once
// How many CPUs this process may run on: its affinity, not the machine's
// count, so a server started on two cores sizes its pools for two.

namespace platform {

// At least 1.
unsigned usable_cpus();

}  // namespace platform
