#pragma once
// Compiled JSON forms of the presence records (object keys in ascending byte
// order), for frame builders and RPC replies.

#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "presence/records.hpp"

namespace presence {

nlohmann::json write_presence_value(const PresenceView& view);
nlohmann::json write_presences_value(const std::vector<PresenceView>& views);

}  // namespace presence
