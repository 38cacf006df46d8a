/*
 * A cursor-based JSON reader that checks syntax and UTF-8 and reports errors with line, column
 * and, on request, the path to the value. Its functions return false or -1 after recording an
 * error in the shared `error_`, and the first error recorded is the one kept. The tree parser and
 * the element and key steppers use peek to skip blanks and look at the next byte, then consume it.
 * Steppers stop in front of a closing bracket, which the caller must consume.
 */
#include "wire/text_reader.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <new>
#include <utility>

#include <nlohmann/json.hpp>

#include "messages.hpp"
#include "wire/parse.hpp"
#include "wire/writer.hpp"

namespace wire {

std::string Error::text() const {
  if (!has_position()) return message;
  std::string out = message;
  out += " at line ";
  append_u64(out, line);
  out += " column ";
  append_u64(out, column);
  return out;
}

std::string Error::path_text() const {
  bool only_unknown = true;
  for (const auto& s : path) only_unknown = only_unknown && s.kind == PathStep::Kind::unknown;
  // Also true for an empty path, so callers get an empty text whenever no step has a name or an
  // index.
  if (only_unknown) return {};
  std::string out;
  bool first = true;
  for (const auto& s : path) {
    // Indexes attach directly and names take a dot, except at the start: key `items`, index 2, key
    // `name` gives `items[2].name`.
    if (s.kind != PathStep::Kind::index && !first) out += '.';
    switch (s.kind) {
      case PathStep::Kind::key: out += s.key; break;
      case PathStep::Kind::index:
        out += '[';
        append_u64(out, s.index);
        out += ']';
        break;
      case PathStep::Kind::unknown: out += '?'; break;
    }
    first = false;
  }
  return out;
}

namespace {

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Length of the well-formed UTF-8 sequence at s[i] (a byte >= 0x80), or 0.
std::size_t utf8_len(std::string_view s, std::size_t i) {
  const auto at = [&](std::size_t k) -> unsigned {
    // Past the end this yields 0, which is no continuation byte, so a truncated sequence is
    // rejected without separate length checks.
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u;
  };
  const auto cont = [](unsigned b) { return b >= 0x80 && b <= 0xBF; };
  const unsigned b0 = at(0);
  // Rejects stray continuation bytes as well as C0 and C1, which could only start overlong forms.
  if (b0 < 0xC2) return 0;
  if (b0 < 0xE0) return cont(at(1)) ? 2 : 0;
  if (b0 < 0xF0) {
    const unsigned b1 = at(1);
    // After E0 a second byte below A0 would be overlong, and after ED one above 9F would encode a
    // surrogate.
    const bool ok1 = b0 == 0xE0 ? (b1 >= 0xA0 && b1 <= 0xBF) : b0 == 0xED ? (b1 >= 0x80 && b1 <= 0x9F) : cont(b1);
    return ok1 && cont(at(2)) ? 3 : 0;
  }
  if (b0 < 0xF5) {
    const unsigned b1 = at(1);
    // After F0 a second byte below 90 would be overlong, and after F4 one above 8F would exceed
    // U+10FFFF.
    const bool ok1 = b0 == 0xF0 ? (b1 >= 0x90 && b1 <= 0xBF) : b0 == 0xF4 ? (b1 >= 0x80 && b1 <= 0x8F) : cont(b1);
    return ok1 && cont(at(2)) && cont(at(3)) ? 4 : 0;
  }
  return 0;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

int hex_val(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// False when a parsed value already held the key (a buffered value keeps
// every member and is not asked).
template <class Obj, class Json>
bool insert_member(Obj& obj, std::string&& key, Json&& v) {
  if constexpr (std::is_same_v<std::decay_t<Json>, nlohmann::ordered_json>) {
    // Repeated keys stay, in text order: append to the underlying vector
    // rather than going through the map interface, which would merge them.
    using Base = std::vector<std::pair<const std::string, nlohmann::ordered_json>>;
    static_cast<Base&>(obj).emplace_back(std::move(key), std::move(v));
    return true;
  } else {
    // The last value wins for a repeated key; `second` is false when the key was there before.
    return obj.insert_or_assign(std::move(key), std::move(v)).second;
  }
}

}  // namespace

TextReader::TextReader(std::string_view text, bool track_path) : text_(text), track_path_(track_path) {}

// Moves the cursor over blanks and returns the next byte without consuming it, or -1 at the end.
// The cast keeps bytes from 0x80 up positive, so they cannot be mistaken for the end.
int TextReader::peek() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++pos_;
      continue;
    }
    return static_cast<unsigned char>(c);
  }
  return -1;
}

// Requires that an error is present; afterwards the reader no longer holds one.
Error TextReader::take_error() {
  Error e = std::move(*error_);
  error_.reset();
  return e;
}

// Always returns false, so callers can return its result directly. A later failure never replaces
// the first. The path is copied here, which lets callers return on failure without popping their
// steps. With `placed` false the position stays open until place() runs.
bool TextReader::fail(ErrorKind kind, std::string message, std::size_t at, bool placed) {
  if (error_) return false;
  Error e;
  e.kind = kind;
  e.message = std::move(message);
  if (track_path_) e.path = path_;
  error_ = std::move(e);
  placed_ = false;
  if (placed) {
    // place() measures up to pos_, so the cursor is moved to `at` for the call and then restored.
    const std::size_t keep = pos_;
    pos_ = at;
    place();
    pos_ = keep;
  }
  return false;
}

void TextReader::place() {
  if (!error_ || placed_) return;
  std::size_t line = 1, column = 0;
  for (std::size_t i = 0; i < pos_ && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  error_->line = line;
  error_->column = column;
  placed_ = true;
}

bool TextReader::syntax_at_next(std::string_view message) {
  // The clamp keeps an error at the end of the text from pointing past it.
  return fail(ErrorKind::syntax, std::string(message), std::min(pos_ + 1, text_.size()), true);
}
bool TextReader::syntax_here(std::string_view message) {
  return fail(ErrorKind::syntax, std::string(message), pos_, true);
}
bool TextReader::data_here(std::string message) { return fail(ErrorKind::data, std::move(message), pos_, true); }
bool TextReader::data_unplaced(std::string message) { return fail(ErrorKind::data, std::move(message), 0, false); }

// Gives an error without a position the place after the closing brace, if that comes next. An
// error that already has a place keeps it, but the cursor moves all the same.
void TextReader::settle_object() {
  if (peek() == '}') bump();
  place();
}

void TextReader::settle_array() {
  const int c = peek();
  if (c == ']') {
    bump();
  } else if (c == ',') {
    bump();
    // Called only to skip blanks, so that the position is that of the next element.
    peek();
  }
  place();
}

bool TextReader::enter() {
  // The counter is tested after the decrement, so a starting value of N lets N - 1 nested
  // containers open and refuses the next.
  if (--depth_left_ == 0) return syntax_at_next("recursion limit exceeded");
  return true;
}

// Takes the letters after the first, which the caller has already consumed. The cursor moves
// before the comparison, so the reported column includes the wrong byte.
bool TextReader::parse_ident(std::string_view rest) {
  for (const char want : rest) {
    if (pos_ >= text_.size()) return syntax_here("EOF while parsing a value");
    if (text_[pos_++] != want) return syntax_here("expected ident");
  }
  return true;
}

// Starts after the backslash. A null `out` checks the escape without storing it.
bool TextReader::parse_escape(std::string* out) {
  if (pos_ >= text_.size()) return syntax_here("EOF while parsing a string");
  const char c = text_[pos_++];
  char plain = 0;
  switch (c) {
    case '"': plain = '"'; break;
    case '\\': plain = '\\'; break;
    case '/': plain = '/'; break;
    case 'b': plain = '\b'; break;
    case 'f': plain = '\f'; break;
    case 'n': plain = '\n'; break;
    case 'r': plain = '\r'; break;
    case 't': plain = '\t'; break;
    case 'u': break;
    default: return syntax_here("invalid escape");
  }
  // No simple escape stands for the zero byte, so zero here means that `u` was read.
  if (plain) {
    if (out) out->push_back(plain);
    return true;
  }
  const auto hex4 = [&](char32_t& v) {
    if (pos_ + 4 > text_.size()) {
      // Moves to the end so that the error is placed where the text stops.
      pos_ = text_.size();
      return syntax_here("EOF while parsing a string");
    }
    v = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = hex_val(text_[pos_++]);
      if (h < 0) return syntax_here("invalid escape");
      v = (v << 4) | static_cast<char32_t>(h);
    }
    return true;
  };
  char32_t cp = 0;
  if (!hex4(cp)) return false;
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (pos_ >= text_.size()) return syntax_here("EOF while parsing a string");
    if (text_[pos_] != '\\') return syntax_here("lone leading surrogate in hex escape");
    ++pos_;
    if (pos_ >= text_.size()) return syntax_here("EOF while parsing a string");
    if (text_[pos_++] != 'u') return syntax_here("unexpected end of hex escape");
    char32_t low = 0;
    if (!hex4(low)) return false;
    if (low < 0xDC00 || low > 0xDFFF) return syntax_here("lone leading surrogate in hex escape");
    // Each half carries ten bits. For D83D and DE00 this is 0x10000 + 0xF400 + 0x200 = 0x1F600.
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
    return syntax_here("lone leading surrogate in hex escape");
  }
  if (out) append_utf8(*out, cp);
  return true;
}

// `run` is the start of the bytes not yet copied. Plain stretches are appended in one go at an
// escape or at the closing quote, and `run` restarts after each escape. The cursor must be past
// the opening quote and ends past the closing one.
bool TextReader::scan_string(std::string* out, std::size_t& run) {
  for (;;) {
    if (pos_ >= text_.size()) return syntax_here("EOF while parsing a string");
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      if (out) out->append(text_.data() + run, pos_ - run);
      ++pos_;
      return true;
    }
    if (c == '\\') {
      if (out) out->append(text_.data() + run, pos_ - run);
      ++pos_;
      if (!parse_escape(out)) return false;
      run = pos_;
      continue;
    }
    if (c < 0x20) return syntax_here("control character (\\u0000-\\u001F) found while parsing a string");
    if (c < 0x80) {
      ++pos_;
      continue;
    }
    const std::size_t n = utf8_len(text_, pos_);
    if (n == 0) return syntax_at_next("invalid unicode code point");
    pos_ += n;
  }
}

bool TextReader::parse_string(std::string& out) {
  out.clear();
  std::size_t run = pos_;
  return scan_string(&out, run);
}

// Without escapes the result is a view into the text and nothing is copied. With an escape it
// points into `scratch_`, so it holds only until the next call that meets one.
bool TextReader::parse_string_view(std::string_view& out) {
  const std::size_t start = pos_;
  for (;;) {
    if (pos_ >= text_.size()) return syntax_here("EOF while parsing a string");
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      out = text_.substr(start, pos_ - start);
      ++pos_;
      return true;
    }
    if (c == '\\') break;
    if (c < 0x20) return syntax_here("control character (\\u0000-\\u001F) found while parsing a string");
    if (c < 0x80) {
      ++pos_;
      continue;
    }
    const std::size_t n = utf8_len(text_, pos_);
    if (n == 0) return syntax_at_next("invalid unicode code point");
    pos_ += n;
  }
  scratch_.assign(text_.data() + start, pos_ - start);
  // The prefix is already in `scratch_`, so the run starts at the backslash; starting at `start`
  // would copy the prefix twice.
  std::size_t run = pos_;
  if (!scan_string(&scratch_, run)) return false;
  out = scratch_;
  return true;
}

// The cursor must be on a digit or a minus sign. Integers that fit become u64, or i64 when
// negative; the rest become f64.
bool TextReader::parse_number(Number& out) {
  const std::size_t start = pos_;
  const bool negative = text_[pos_] == '-';
  if (negative) ++pos_;
  const auto at = [&](std::size_t i) { return i < text_.size() ? static_cast<unsigned char>(text_[i]) : -1; };
  const std::size_t int_start = pos_;
  const int first = at(pos_);
  if (first == '0') {
    // A leading zero must stand alone, so `01` is refused.
    ++pos_;
    if (is_digit(at(pos_))) return syntax_at_next("invalid number");
  } else if (first >= '1' && first <= '9') {
    while (is_digit(at(pos_))) ++pos_;
  } else {
    if (pos_ < text_.size()) ++pos_;
    return syntax_here("invalid number");
  }
  const std::size_t int_end = pos_;
  std::size_t frac_start = pos_, frac_end = pos_;
  bool is_float = false;
  long long exponent = 0;
  if (at(pos_) == '.') {
    ++pos_;
    frac_start = pos_;
    if (!is_digit(at(pos_))) {
      return at(pos_) < 0 ? syntax_at_next("EOF while parsing a value") : syntax_at_next("invalid number");
    }
    while (is_digit(at(pos_))) ++pos_;
    frac_end = pos_;
    is_float = true;
  }
  if (at(pos_) == 'e' || at(pos_) == 'E') {
    ++pos_;
    bool exp_negative = false;
    if (at(pos_) == '+' || at(pos_) == '-') exp_negative = text_[pos_++] == '-';
    if (at(pos_) < 0) return syntax_here("EOF while parsing a value");
    if (!is_digit(at(pos_))) {
      ++pos_;
      return syntax_here("invalid number");
    }
    while (is_digit(at(pos_))) {
      // Digits beyond this bound are read but no longer counted, so a very long exponent cannot
      // overflow the variable.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (text_[pos_] - '0');
      ++pos_;
    }
    if (exp_negative) exponent = -exponent;
    is_float = true;
  }

  const char* lex_begin = text_.data() + start;
  const char* lex_end = text_.data() + pos_;
  if (!is_float) {
    std::uint64_t magnitude = 0;
    const auto r = std::from_chars(text_.data() + int_start, lex_end, magnitude);
    if (r.ec == std::errc{}) {
      if (!negative) {
        out.kind = Number::Kind::u64;
        out.u = magnitude;
        return true;
      }
      // An integer has no negative zero, so `-0` becomes the double -0.0 to keep its sign.
      if (magnitude == 0) {
        out.kind = Number::Kind::f64;
        out.f = -0.0;
        return true;
      }
      constexpr std::uint64_t min_magnitude = std::uint64_t{1} << 63;
      // The magnitude of the smallest int64 is one more than the largest positive value, so it
      // cannot be produced by negating and is handled separately.
      if (magnitude <= min_magnitude) {
        out.kind = Number::Kind::i64;
        out.i = magnitude == min_magnitude ? std::numeric_limits<std::int64_t>::min()
                                           : -static_cast<std::int64_t>(magnitude);
        return true;
      }
    }
    // Beyond both integer ranges: a floating number.
  }
  // Large integers arrive here too: 18446744073709551616 does not fit in 64 bits and is stored as
  // a double.
  double value = 0.0;
  const auto r = std::from_chars(lex_begin, lex_end, value);
  if (r.ec == std::errc::result_out_of_range) {
    // Tell underflow (the value is zero) from overflow by the decimal
    // exponent of the first significant digit.
    long long lead = 0;
    bool found = false;
    for (std::size_t i = int_start; i < int_end && !found; ++i) {
      if (text_[i] != '0') {
        lead = static_cast<long long>(int_end - i) - 1;
        found = true;
      }
    }
    for (std::size_t i = frac_start; i < frac_end && !found; ++i) {
      if (text_[i] != '0') {
        lead = -static_cast<long long>(i - frac_start) - 1;
        found = true;
      }
    }
    // For `1e-400` lead is 0 and the sum -400, so the value becomes zero. For `1e400` the sum is
    // 400 and the number is refused. In `0.001` the first digit gives a lead of -3.
    if (!found || lead + exponent < 0) {
      value = negative ? -0.0 : 0.0;
    } else {
      return syntax_here("number out of range");
    }
  } else if (r.ec != std::errc{} || !std::isfinite(value)) {
    return syntax_here("number out of range");
  }
  out.kind = Number::Kind::f64;
  out.f = value;
  return true;
}

// Checks and passes over one value without building it. Open containers are kept as brackets in
// `skip_stack_` instead of by recursion, and enter() is not used, so the recursion limit does not
// apply. In `{"a":[1]}` the stack holds `{` and then `[` when the 1 is read; the two closing
// brackets empty it and end the loop.
bool TextReader::skip_value() {
  skip_stack_.clear();
  for (;;) {
    const int c = peek();
    bool opened = false;
    switch (c) {
      case -1: return eof_value();
      case 'n': bump(); if (!parse_ident("ull")) return false; break;
      case 't': bump(); if (!parse_ident("rue")) return false; break;
      case 'f': bump(); if (!parse_ident("alse")) return false; break;
      case '"': {
        bump();
        std::size_t run = pos_;
        if (!scan_string(nullptr, run)) return false;
        break;
      }
      case '[':
      case '{':
        bump();
        opened = true;
        break;
      default: {
        if (c != '-' && !is_digit(c)) return syntax_at_next("expected value");
        Number n;
        if (!parse_number(n)) return false;
      }
    }
    char frame = 0;
    bool accept_comma = false;
    // A container just opened may close at once but may not start with a comma. After a finished
    // value the enclosing container is taken off the stack, and a comma or its closing bracket
    // must follow.
    if (opened) {
      frame = static_cast<char>(c);
    } else {
      if (skip_stack_.empty()) return true;
      frame = skip_stack_.back();
      skip_stack_.pop_back();
      accept_comma = true;
    }
    for (;;) {
      const int d = peek();
      if (d == ',' && accept_comma) {
        bump();
        break;
      }
      if ((d == ']' && frame == '[') || (d == '}' && frame == '{')) {
        bump();
        if (skip_stack_.empty()) return true;
        frame = skip_stack_.back();
        skip_stack_.pop_back();
        accept_comma = true;
        continue;
      }
      if (accept_comma) {
        if (d < 0) return syntax_at_next(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
        return syntax_at_next(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
      }
      break;
    }
    // In an object the key and colon are consumed here, so the outer loop always starts at a
    // value.
    if (frame == '{') {
      const int k = peek();
      if (k < 0) return syntax_at_next("EOF while parsing an object");
      if (k != '"') return syntax_at_next("key must be a string");
      bump();
      std::size_t run = pos_;
      if (!scan_string(nullptr, run)) return false;
      if (!colon()) return false;
    }
    // Pushed back because another value of this container follows.
    skip_stack_.push_back(frame);
  }
}

bool TextReader::finish() {
  if (failed()) return false;
  if (peek() >= 0) return syntax_at_next("trailing characters");
  return true;
}

// Returns 1 with the cursor at an element, 0 in front of the closing bracket, and -1 after an
// error. `first` must start as true for each array; it allows the first element to come without a
// comma.
int TextReader::next_element(bool& first) {
  const int c = peek();
  if (c < 0) {
    syntax_at_next("EOF while parsing a list");
    return -1;
  }
  if (c == ']') return 0;
  if (first) {
    first = false;
    return 1;
  }
  if (c != ',') {
    syntax_at_next("expected `,` or `]`");
    return -1;
  }
  bump();
  const int d = peek();
  if (d == ']') {
    syntax_at_next("trailing comma");
    return -1;
  }
  if (d < 0) {
    eof_value();
    return -1;
  }
  return 1;
}

// Works like next_element, but 1 means that the cursor is on the opening quote of a key, which the
// caller must consume before reading the string.
int TextReader::next_key(bool& first) {
  const int c = peek();
  if (c < 0) {
    syntax_at_next("EOF while parsing an object");
    return -1;
  }
  if (c == '}') return 0;
  if (first) {
    first = false;
    if (c == '"') return 1;
    syntax_at_next("key must be a string");
    return -1;
  }
  if (c != ',') {
    syntax_at_next("expected `,` or `}`");
    return -1;
  }
  bump();
  const int d = peek();
  if (d == '"') return 1;
  if (d == '}') {
    syntax_at_next("trailing comma");
  } else if (d < 0) {
    eof_value();
  } else {
    syntax_at_next("key must be a string");
  }
  return -1;
}

bool TextReader::colon() {
  const int c = peek();
  if (c == ':') {
    bump();
    return true;
  }
  if (c < 0) return syntax_at_next("EOF while parsing an object");
  return syntax_at_next("expected `:`");
}

// Called where the array has to end. Another element is reported as trailing characters, while a
// comma directly before the bracket is a trailing comma.
bool TextReader::end_record_array() {
  const int c = peek();
  if (c == ']') {
    bump();
    return true;
  }
  if (c == ',') {
    bump();
    if (peek() == ']') return syntax_at_next("trailing comma");
    return syntax_at_next("trailing characters");
  }
  if (c < 0) return syntax_at_next("EOF while parsing a list");
  return syntax_at_next("trailing characters");
}

// Always returns false. Scalars are consumed first, so the error is placed after them, and a
// malformed one reports its syntax error instead. Arrays and objects are not entered, and the
// position is that of their opening bracket.
bool TextReader::invalid_type(std::string_view expected) {
  const int c = peek();
  std::string found;
  switch (c) {
    case -1: return eof_value();
    case 'n':
      bump();
      if (!parse_ident("ull")) return false;
      found = "null";
      break;
    case 't':
      bump();
      if (!parse_ident("rue")) return false;
      found = msg::found_bool(true);
      break;
    case 'f':
      bump();
      if (!parse_ident("alse")) return false;
      found = msg::found_bool(false);
      break;
    case '"': {
      bump();
      std::string_view s;
      if (!parse_string_view(s)) return false;
      found = msg::found_string(s);
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default: {
      if (c != '-' && !is_digit(c)) return syntax_at_next("expected value");
      Number n;
      if (!parse_number(n)) return false;
      found = msg::found_number(n);
    }
  }
  return data_here(msg::invalid_type(found, expected));
}

namespace {

void (*parse_growth_hook)() = nullptr;

void parse_grows() {
  if (parse_growth_hook != nullptr) parse_growth_hook();
}

}  // namespace

// The hook is shared by all readers in the process and runs before each array element or object
// member is stored; null turns it off.
void set_parse_growth_hook(void (*hook)()) { parse_growth_hook = hook; }

template <class Json>
bool TextReader::parse_json(Json& out) {
  const int c = peek();
  switch (c) {
    case -1: return eof_value();
    case 'n':
      bump();
      if (!parse_ident("ull")) return false;
      out = nullptr;
      return true;
    case 't':
      bump();
      if (!parse_ident("rue")) return false;
      out = true;
      return true;
    case 'f':
      bump();
      if (!parse_ident("alse")) return false;
      out = false;
      return true;
    case '"': {
      bump();
      std::string s;
      if (!parse_string(s)) return false;
      out = std::move(s);
      return true;
    }
    case '[': {
      if (!enter()) return false;
      bump();
      // The container is placed in `out` before it is filled, so elements read so far can be
      // reached from the root if an allocation fails.
      out = Json::array();
      auto& arr = out.template get_ref<typename Json::array_t&>();
      bool first = true;
      for (std::size_t i = 0;; ++i) {
        const int k = next_element(first);
        if (k < 0) return false;
        if (k == 0) break;
        push_index(i);
        parse_grows();
        arr.emplace_back();
        // The element is filled in place. Its reference stays valid because `arr` does not grow
        // until this call returns.
        if (!parse_json(arr.back())) return false;
        pop_step();
      }
      bump();
      leave();
      return true;
    }
    case '{': {
      if (!enter()) return false;
      bump();
      out = Json::object();
      auto& obj = out.template get_ref<typename Json::object_t&>();
      bool first = true;
      for (;;) {
        // Pushed before the key is read, so an error in the key itself shows as `?` in the path;
        // set_key then turns the same step into the name.
        push_unknown();
        const int k = next_key(first);
        if (k < 0) return false;
        if (k == 0) {
          pop_step();
          break;
        }
        bump();
        std::string key;
        if (!parse_string(key)) return false;
        // Must come before the key is moved into the object below.
        set_key(key);
        if (!colon()) return false;
        parse_grows();
        Json v;
        bool parsed = false;
        try {
          parsed = parse_json(v);
        } catch (const std::bad_alloc&) {
          // Freed here, as its destructor would ask for more on the way out.
          release(v);
          throw;
        }
        if (!parsed) return false;
        // Repeats are only noted, not refused; parsing goes on.
        if (!insert_member(obj, std::move(key), std::move(v))) repeated_key_ = true;
        pop_step();
      }
      bump();
      leave();
      return true;
    }
    default: {
      if (c != '-' && !is_digit(c)) return syntax_at_next("expected value");
      Number n;
      if (!parse_number(n)) return false;
      switch (n.kind) {
        case Number::Kind::u64: out = n.u; break;
        case Number::Kind::i64: out = n.i; break;
        case Number::Kind::f64: out = n.f; break;
      }
      return true;
    }
  }
}

bool TextReader::parse_value(nlohmann::json& out) { return parse_json(out); }
bool TextReader::parse_value(nlohmann::ordered_json& out) { return parse_json(out); }

void TextReader::push_unknown() {
  if (track_path_) path_.push_back(PathStep{});
}
void TextReader::set_key(std::string_view key) {
  if (!track_path_) return;
  // Needs the step pushed by push_unknown, as it changes the last one.
  auto& s = path_.back();
  s.kind = PathStep::Kind::key;
  s.key.assign(key);
}
void TextReader::push_index(std::size_t index) {
  if (track_path_) path_.push_back(PathStep{PathStep::Kind::index, {}, index});
}
void TextReader::pop_step() {
  if (track_path_) path_.pop_back();
}

}  // namespace wire
