#include "wire/writer.hpp"

#include <charconv>
#include <cmath>
#include <new>
#include <stdexcept>
#include <cstdlib>
#include <system_error>

#include <nlohmann/json.hpp>

namespace wire {

void append_string(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case 0x08: out.append("\\b"); break;
      case 0x09: out.append("\\t"); break;
      case 0x0A: out.append("\\n"); break;
      case 0x0C: out.append("\\f"); break;
      case 0x0D: out.append("\\r"); break;
      default:
        out.append("\\u00");
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xF]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

void append_u64(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_i64(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_f64(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  if (std::signbit(v)) out.push_back('-');
  v = std::fabs(v);
  if (v == 0.0) {
    out.append("0.0");
    return;
  }
  // Shortest round-trip digits in scientific form: d[.ddd]e±XX.
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const auto epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits.push_back(c);
  int exp = 0;
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  const int n = static_cast<int>(digits.size());

  if (exp >= -5 && exp <= 15) {
    if (exp >= n - 1) {
      out.append(digits);
      out.append(static_cast<std::size_t>(exp - n + 1), '0');
      out.append(".0");
    } else if (exp >= 0) {
      out.append(digits, 0, static_cast<std::size_t>(exp + 1));
      out.push_back('.');
      out.append(digits, static_cast<std::size_t>(exp + 1));
    } else {
      out.append("0.");
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out.append(digits);
    }
    return;
  }
  out.push_back(digits[0]);
  if (n > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  out.push_back('e');
  out.push_back(exp > 0 ? '+' : '-');
  append_i64(out, std::abs(exp));
}

void append_bool(std::string& out, bool v) { out.append(v ? "true" : "false"); }

namespace {

// The binary subtype that marks written text.
constexpr std::uint64_t kWrittenText = 0x71767478;

template <class Json>
const typename Json::binary_t* written_text_of(const Json& v) {
  if (!v.is_binary()) return nullptr;
  const auto& b = v.get_binary();
  return b.has_subtype() && b.subtype() == kWrittenText ? &b : nullptr;
}

template <class Json>
void write_value(std::string& out, const Json& v, int indent, int depth) {
  const auto newline = [&](int d) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(indent * d), ' ');
  };
  switch (v.type()) {
    case nlohmann::json::value_t::binary:
      if (const auto* text = written_text_of(v)) {
        out.append(reinterpret_cast<const char*>(text->data()), text->size());
        return;
      }
      out.append("null");
      return;
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out.append("null");
      return;
    case nlohmann::json::value_t::boolean:
      append_bool(out, v.template get<bool>());
      return;
    case nlohmann::json::value_t::number_integer:
      append_i64(out, v.template get<std::int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      append_u64(out, v.template get<std::uint64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      append_f64(out, v.template get<double>());
      return;
    case nlohmann::json::value_t::string:
      append_string(out, v.template get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        if (indent) newline(depth + 1);
        write_value(out, e, indent, depth + 1);
      }
      if (indent && !v.empty()) newline(depth);
      out.push_back(']');
      return;
    }
    case nlohmann::json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        if (indent) newline(depth + 1);
        append_string(out, it.key());
        out.push_back(':');
        if (indent) out.push_back(' ');
        write_value(out, it.value(), indent, depth + 1);
      }
      if (indent && !v.empty()) newline(depth);
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

nlohmann::json written_json(std::string&& text) {
  // The binary holds bytes, not a string: one copy, the text freed at once.
  std::vector<std::uint8_t> bytes(text.begin(), text.end());
  std::string().swap(text);
  return nlohmann::json::binary(std::move(bytes), kWrittenText);
}

nlohmann::json written_json(std::vector<std::uint8_t>&& text) {
  return nlohmann::json::binary(std::move(text), kWrittenText);
}

const std::vector<std::uint8_t>* written_json_text(const nlohmann::json& v) { return written_text_of(v); }

std::optional<std::vector<std::uint8_t>> take_written_json_text(nlohmann::json& v) {
  if (!written_text_of(v)) return std::nullopt;
  std::vector<std::uint8_t> text = std::move(static_cast<std::vector<std::uint8_t>&>(v.get_binary()));
  v = nullptr;
  return text;
}

PiecedText::PiecedText(std::size_t room) {
  // A room the system will not give (a small machine that does not
  // overcommit) leaves the block to grow as the text is written.
  try {
    bytes_.reserve(room);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  piece_.reserve(kPiece + 4096);
}

void PiecedText::flush() {
  bytes_.insert(bytes_.end(), piece_.begin(), piece_.end());
  piece_.clear();
}

std::vector<std::uint8_t> PiecedText::take() {
  flush();
  std::string().swap(piece_);
  return std::move(bytes_);
}

void append_value(std::string& out, const nlohmann::json& v) { write_value(out, v, 0, 0); }
void append_value(std::string& out, const nlohmann::ordered_json& v) { write_value(out, v, 0, 0); }

std::string to_text(const nlohmann::json& v) {
  std::string out;
  append_value(out, v);
  return out;
}
std::string to_text(const nlohmann::ordered_json& v) {
  std::string out;
  append_value(out, v);
  return out;
}
std::string to_pretty_text(const nlohmann::json& v) {
  std::string out;
  write_value(out, v, 2, 0);
  return out;
}
void append_pretty_value(std::string& out, const nlohmann::json& v, int depth) { write_value(out, v, 2, depth); }
std::string to_pretty_text(const nlohmann::ordered_json& v) {
  std::string out;
  write_value(out, v, 2, 0);
  return out;
}

}  // namespace wire
