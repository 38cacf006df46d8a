#pragma once
// The two JSON value types are compiled once, in common, rather than in every
// unit that uses them: the precompiled headers of the tests and of the server
// include this header in place of <nlohmann/json.hpp>.

#include <nlohmann/json.hpp>

extern template class nlohmann::basic_json<>;
extern template class nlohmann::basic_json<nlohmann::ordered_map>;
