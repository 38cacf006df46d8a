#pragma once
// The JSON text reader: a cursor over UTF-8 bytes with a nesting budget, a
// scratch buffer and (optionally) the path of the value being read. Record,
// list and value readers pull tokens from it; the first failure is kept and
// every later call is expected to stop.
//
// Positions follow one rule: an error found while looking at a byte counts
// that byte in its column ("at next"); an error found after a value or key was
// complete sits just after what was read ("here"). Data errors raised by a
// record about itself get their position when the record gives up (after its
// closing bracket when that is the next byte).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "wire/error.hpp"

namespace wire {

// A JSON number as the text wrote it: a non-negative integer that fits 64
// bits, a negative integer that fits 64 signed bits, or anything else as a
// double (fraction, exponent, -0, integers beyond both ranges).
struct Number {
  enum class Kind : std::uint8_t { u64, i64, f64 };
  Kind kind = Kind::u64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;
};

class TextReader {
 public:
  static constexpr int nesting_budget = 128;

  explicit TextReader(std::string_view text, bool track_path = false);

  std::string_view text() const { return text_; }
  std::size_t offset() const { return pos_; }
  bool tracks_path() const { return track_path_; }

  // Skips space, tab, line feed and carriage return; returns the next byte
  // (0-255) without taking it, or -1 at the end of the text.
  int peek();
  void bump() { ++pos_; }

  // --- failure state -------------------------------------------------------
  bool failed() const { return error_.has_value(); }
  const Error& error() const { return *error_; }
  Error take_error();

  // Each of these records the failure (unless one is already recorded) and
  // returns false, so callers can write `return r.syntax_at_next("...")`.
  bool syntax_at_next(std::string_view message);  // counts the next byte
  bool syntax_here(std::string_view message);     // just after what was read
  bool data_here(std::string message);            // a data error, positioned now
  bool data_unplaced(std::string message);        // positioned later by place()
  // Gives a recorded error that has no position yet the current one.
  void place();
  // Leaves a recorded error that has no position without one for good: later
  // place() calls keep it as it is.
  void keep_unplaced() { placed_ = true; }
  // What a record does when it gives up: take the closing bracket (and, for
  // an array, a separating comma) if it is next, then place() the error.
  void settle_object();
  void settle_array();

  // --- nesting -------------------------------------------------------------
  // Called with the next byte an opening bracket that has not been taken.
  bool enter();
  void leave() { ++depth_left_; }

  // --- tokens --------------------------------------------------------------
  // The cursor stands just after the opening quote. Escapes are resolved;
  // control characters, bad escapes and invalid UTF-8 fail.
  bool parse_string(std::string& out);
  // Like parse_string, but a string without escapes is returned as a view
  // into the text (the scratch buffer holds the others until the next call).
  bool parse_string_view(std::string_view& out);
  // The cursor stands at '-' or a digit.
  bool parse_number(Number& out);
  // The rest of a literal after its first byte was taken ("rue", "alse", "ull").
  bool parse_ident(std::string_view rest);
  // Skips one well-formed value of any kind without counting its nesting.
  bool skip_value();
  // Whole-text reading: only white space may follow.
  bool finish();

  // --- containers ----------------------------------------------------------
  // Between the elements of an array: 1 when an element follows, 0 at ']'
  // (not taken), -1 on failure. `first` is cleared once an element was seen.
  int next_element(bool& first);
  // Between the members of an object: 1 when a key follows (cursor at its
  // opening quote), 0 at '}' (not taken), -1 on failure.
  int next_key(bool& first);
  // The ':' after a key.
  bool colon();
  // After the last declared element of a record in array form.
  bool end_record_array();
  // The closing '}' of an object whose members were all taken.
  void close_object() { bump(); }

  // A value of the wrong kind for `expected`: describes what is there (taking
  // scalars, not brackets) and records "invalid type: …, expected …".
  bool invalid_type(std::string_view expected);
  // End of text where a value must start.
  bool eof_value() { return syntax_at_next("EOF while parsing a value"); }

  // --- JSON values ----------------------------------------------------------
  // Reads one value into a parsed value (object members in byte order, a
  // repeated key keeps the last) or a buffered value (members in text order,
  // repeats kept). Both count their nesting.
  bool parse_value(nlohmann::json& out);
  bool parse_value(nlohmann::ordered_json& out);
  // Whether an object of a parsed value read so far, at any depth, gave a
  // key twice (the value shows only the last of them).
  bool saw_repeated_key() const { return repeated_key_; }

  // --- path ------------------------------------------------------------------
  void push_unknown();
  void set_key(std::string_view key);
  void push_index(std::size_t index);
  void pop_step();

 private:
  bool fail(ErrorKind kind, std::string message, std::size_t at, bool placed);
  bool parse_escape(std::string* out);
  bool scan_string(std::string* out, std::size_t& run_start);
  template <class Json>
  bool parse_json(Json& out);

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_left_ = nesting_budget;
  bool track_path_ = false;
  bool placed_ = true;
  bool repeated_key_ = false;
  std::optional<Error> error_;
  std::string scratch_;
  std::string skip_stack_;
  std::vector<PathStep> path_;
};

}  // namespace wire
