/*
 * Turns one presence view, or a list of them, into JSON through wire::write_value.
 */
#include "presence/json.hpp"

#include <nlohmann/json.hpp>

namespace presence {

nlohmann::json write_presence_value(const PresenceView& view) { return wire::write_value(view); }
nlohmann::json write_presences_value(const std::vector<PresenceView>& views) { return wire::write_value(views); }

}  // namespace presence
