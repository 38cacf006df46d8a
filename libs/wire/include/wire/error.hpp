#pragma once
// The one error value of every JSON read: a message, where it happened in the
// text (when the read worked on text), and the key/index path of the value at
// fault (when the reader was asked to track it).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wire {

enum class ErrorKind : std::uint8_t {
  syntax,  // malformed text, end of input, nesting limit, surplus bytes
  data,    // well-formed JSON that does not fit the record
};

struct PathStep {
  enum class Kind : std::uint8_t { key, index, unknown };
  Kind kind = Kind::unknown;
  std::string key;
  std::size_t index = 0;

  friend bool operator==(const PathStep&, const PathStep&) = default;
};

struct Error {
  ErrorKind kind = ErrorKind::data;
  std::string message;
  // Line from 1 and column in bytes; line 0 means the error has no position
  // (errors of the value paths never have one).
  std::size_t line = 0;
  std::size_t column = 0;
  std::vector<PathStep> path;

  bool has_position() const { return line != 0; }
  // The message, then " at line L column C" when positioned.
  std::string text() const;
  // Steps joined by ".", indexes as "[i]", an unknown step as "?"; empty when
  // the path is empty or holds unknown steps only.
  std::string path_text() const;
};

}  // namespace wire
