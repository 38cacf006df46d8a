#pragma once
// The project's JSON text writer: compact output, exact 64-bit integers, the
// shortest round-trip float digits with our own layout, and byte-wise string
// escaping. nlohmann::json is only ever the value type; its own dump() is never
// used for output.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace wire {

// Appends `s` as a JSON string, quotes included.
void append_string(std::string& out, std::string_view s);
void append_u64(std::string& out, std::uint64_t v);
void append_i64(std::string& out, std::int64_t v);
// Shortest digits that read back to the same double; "1.0", "0.00001", "1e+16",
// "-0.0"; null when not finite.
void append_f64(std::string& out, double v);
void append_bool(std::string& out, bool v);

// A value that holds JSON text written already (a large result written
// straight from its records): the writers copy the text out as it is where the
// value stands. Nothing else reads inside it; it compares by its text.
nlohmann::json written_json(std::string&& text);
// The same from text written as bytes: taken over, never copied.
nlohmann::json written_json(std::vector<std::uint8_t>&& text);
// The text such a value holds, taken out of it (the value left holding none);
// none for any other value.
std::optional<std::vector<std::uint8_t>> take_written_json_text(nlohmann::json& v);
// The text such a value holds; none for any other value.
const std::vector<std::uint8_t>* written_json_text(const nlohmann::json& v);

// A large text written in pieces into one block of bytes made with room for
// it first: the text is never held twice, as it is while a grown string is
// copied or a written string becomes the bytes of a written value. Append to
// piece(), call wrote() after each record; pages of the room that are never
// written cost no memory, so the room may be generous.
class PiecedText {
 public:
  explicit PiecedText(std::size_t room);
  std::string& piece() { return piece_; }
  void wrote() {
    if (piece_.size() >= kPiece) flush();
  }
  // Everything written, as bytes; the writer is left empty.
  std::vector<std::uint8_t> take();

 private:
  static constexpr std::size_t kPiece = 64 * 1024;
  void flush();
  std::vector<std::uint8_t> bytes_;
  std::string piece_;
};

// Writes a JSON value compactly. Object members come out in the value's own
// order: ascending byte order for nlohmann::json (a std::map), insertion order
// for nlohmann::ordered_json.
void append_value(std::string& out, const nlohmann::json& v);
void append_value(std::string& out, const nlohmann::ordered_json& v);

std::string to_text(const nlohmann::json& v);
std::string to_text(const nlohmann::ordered_json& v);

// Two-space indented form, for the few files people read by hand.
std::string to_pretty_text(const nlohmann::json& v);
std::string to_pretty_text(const nlohmann::ordered_json& v);
// The same form of a value that stands `depth` levels down in a larger
// document written in parts (its first line not indented, as there).
void append_pretty_value(std::string& out, const nlohmann::json& v, int depth);

}  // namespace wire
