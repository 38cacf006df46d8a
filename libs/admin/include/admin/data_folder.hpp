#pragma once
// Names in a server's data folder that every copy of the folder must know.

#include <string_view>

namespace admin {

// The file whose exclusive lock the folder's one writer holds (the server for
// its whole life, its restore and import jobs, the host's restore). It is the
// lock, not data: copies of the folder leave it out and a restore never
// removes or replaces it.
inline constexpr std::string_view data_lock_file = "quorvane-server.lock";

}  // namespace admin
