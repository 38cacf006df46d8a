#pragma once
// What the rows of a listing hold when its text is checked against another
// writer's: times one second apart only in their fraction's digits, in other
// offsets, and texts that are no time; strings a writer must escape, or pass
// through as they are.

namespace support {

inline constexpr const char* kAwkwardTimes[] = {
    "2099-03-01T10:00:05Z",      "2099-03-01T10:00:05.1Z",       "2099-03-01T10:00:05.123Z",
    "2099-03-01T12:00:05+02:00", "2099-03-01T09:30:05.05-00:30", "not a time",
    "",                          "2099-03-01T10:00:04.9999999Z", "2099-03-01T10:00:05.100Z",
};

inline constexpr const char* kAwkwardTexts[] = {
    "", "plain", "quote \" and \\ back", "line\nbreak\ttab", "caf\xC3\xA9 \xE2\x9C\x93", "\x01 control \x7f",
};

}  // namespace support
