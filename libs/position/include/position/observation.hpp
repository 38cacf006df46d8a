#pragma once
// The readers the position store applies to an observation: the frame id and
// the observation time.

#include <cstdint>
#include <optional>
#include <string_view>

namespace position {

// The kind of a frame id ("space", "planetary" or "local") when the text is
// the kind, ":" and a name of 1 to 96 bytes of ASCII letters, digits, ".",
// "_" and "-"; none otherwise.
std::optional<std::string_view> parse_frame_id(std::string_view frame_id);

// Unix milliseconds of an observation time: date and time at fixed places,
// "T" or "t", an optional fraction (its first three digits count), then "Z",
// "z" or a "+hh:mm"/"-hh:mm" offset ending the text. None for anything else
// and for a time before 1970.
std::optional<std::uint64_t> parse_rfc3339_ms(std::string_view text);

}  // namespace position
