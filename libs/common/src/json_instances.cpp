/*
 * Compiles the members of the default and the insertion-ordered JSON class into this unit.
 */
#include "common/json_instances.hpp"

template class nlohmann::basic_json<>;
template class nlohmann::basic_json<nlohmann::ordered_map>;
