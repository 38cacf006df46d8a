/*
 * Holds the rules and conversions for chat records: UTF-8 helpers, error constructors, factories,
 * validation and JSON readers. The validators return problem texts instead of stopping at the
 * first, an empty list meaning the input passed, and join_problems turns such a list into one
 * line. The readers come in two families, from text and from parsed JSON, which share two
 * templates so that a null is worded alike in both. Reading and creating do not run the
 * validators; a caller has to do that separately.
 */
#include "messaging/records.hpp"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "common/id.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "internal.hpp"
#include "wire/parse.hpp"
#include "wire/writer.hpp"

namespace messaging {

namespace detail {

// Cuts to at most n code points without splitting one, by counting the bytes that are not
// continuation bytes (10xxxxxx). The cut falls at the lead byte of character n + 1: for "aéb" (61
// C3 A9 62) and n = 2 it stops at index 3 and keeps "aé". The result is a view into s, so it must
// not outlive the text behind it.
std::string_view cut_chars(std::string_view s, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (seen == n) return s.substr(0, i);
      ++seen;
    }
  }
  return s;
}

// The root locale keeps the result independent of the machine's language settings; under Turkish
// rules "I" would lower to a dotless i. Search lowers both the message body and the query through
// this function, so a change here affects both sides of the match. The byte length may differ from
// the input's.
std::string unicode_lower(std::string_view s) {
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Decodes UTF-8 without ever failing: a byte that starts no complete sequence yields U+FFFD and
// the scan moves on by one byte, so later characters are still found. For E2 82 AC the lead byte
// gives 2, then (2 << 6) | 2 = 0x82, then (0x82 << 6) | 0x2C = 0x20AC, the euro sign.
std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    // Covers a stray continuation byte (length 0) and a sequence cut off by the end of the text,
    // which would otherwise be read past its end.
    if (len == 0 || i + len > s.size()) {
      out.push_back(U'\uFFFD');
      ++i;
      continue;
    }
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    bool ok = true;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cb = static_cast<unsigned char>(s[i + k]);
      if ((cb & 0xC0) != 0x80) ok = false;
      c = (c << 6) | (cb & 0x3F);
    }
    if (!ok) {
      out.push_back(U'\uFFFD');
      ++i;
      continue;
    }
    out.push_back(c);
    i += len;
  }
  return out;
}

// The zero-width joiner U+200D lies outside these ranges, so emoji built from several joined code
// points are not taken for text with spaces.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

Error invalid(std::string message) { return Error{ErrorKind::invalid, std::move(message), {}}; }
Error not_found(std::string message) { return Error{ErrorKind::not_found, std::move(message), {}}; }
// The message is a fixed text and the cause goes into detail, so a caller that shows only the
// message does not reveal database internals.
Error storage(std::string detail) {
  return Error{ErrorKind::storage, std::string(storage_error_text), std::move(detail)};
}
Error storage(const sql::Error& e) { return storage(e.message); }

}  // namespace detail

namespace {

constexpr std::array<std::string_view, 3> kKinds{"text", "voice", "tactical"};
constexpr std::array<std::string_view, 8> kMimes{"image/png",     "image/jpeg",      "image/gif",
                                                 "image/webp",    "text/plain",      "text/markdown",
                                                 "application/pdf", "application/zip"};

bool blank(std::string_view s) { return common::trim_ws(s).empty(); }

// The two rules are independent: a text of nothing but spaces that is also too long reports both.
// The limit is inclusive and counts characters, not bytes.
void length_rules(std::string_view text, std::string_view subject, std::size_t max, std::vector<std::string>& out) {
  if (blank(text)) out.push_back(std::string(subject) + ": required");
  if (common::char_count(text) > max)
    out.push_back(std::string(subject) + ": must be <= " + std::to_string(max) + " characters");
}

// The text path says "null" for a found null; the chat records call it "unit value".
wire::Error chat_wording(wire::Error e) {
  for (std::string_view prefix : {"invalid type: null,", "invalid value: null,"}) {
    if (e.message.starts_with(prefix)) {
      const auto head = prefix.substr(0, prefix.find("null"));
      // The prefix ends in a comma, and cutting at size - 1 keeps it: "invalid type: null,
      // expected a string" becomes "invalid type: unit value, expected a string".
      e.message = std::string(head) + "unit value" + e.message.substr(prefix.size() - 1);
    }
  }
  return e;
}

template <class T>
std::expected<T, wire::Error> from_text(std::string_view text) {
  auto r = wire::read_text<T>(text);
  if (!r) return std::unexpected(chat_wording(std::move(r.error())));
  return r;
}

// Takes the parsed value over and asks the reader itself for the "unit value" wording, so no
// rewriting is needed afterwards as in from_text.
template <class T>
std::expected<T, wire::Error> from_value(nlohmann::json&& value) {
  return wire::read_value<T>(std::move(value), wire::ReadOptions{.null_as_unit_value = true});
}

}  // namespace

std::string_view default_channel_kind() { return "text"; }

// Stamps a fresh id and the current time but does not check the name; channel_name_problems does
// that.
ChannelInfo ChannelInfo::create(std::string workspace_id, std::string name) {
  ChannelInfo c;
  c.id = common::new_id("chn");
  c.workspaceId = std::move(workspace_id);
  c.name = std::move(name);
  c.createdAt = common::now_rfc3339();
  c.kind = std::string(default_channel_kind());
  return c;
}

void ChannelInfo::normalize_times() { createdAt = common::canonical_time_text(createdAt); }

MessageInfo MessageInfo::create(std::string channel_id, std::string author_id, std::string body) {
  MessageInfo m;
  m.id = common::new_id("msg");
  m.channelId = std::move(channel_id);
  m.authorId = std::move(author_id);
  m.body = std::move(body);
  m.sentAt = common::now_rfc3339();
  return m;
}

// A message that was never edited keeps an absent editedAt; only a present one is rewritten.
void MessageInfo::normalize_times() {
  sentAt = common::canonical_time_text(sentAt);
  if (editedAt) editedAt = common::canonical_time_text(*editedAt);
}

void ChannelRead::normalize_times() { lastReadAt = common::canonical_time_text(lastReadAt); }

std::vector<std::string> channel_name_problems(std::string_view name) {
  std::vector<std::string> out;
  length_rules(name, "name", max_channel_name_chars, out);
  return out;
}

std::vector<std::string> message_body_problems(std::string_view body) {
  std::vector<std::string> out;
  length_rules(body, "body", max_body_chars, out);
  return out;
}

// Collects up to three problems, in the order name, size, type. A size exactly at the limit
// passes. The type must equal a list entry byte for byte, so "image/PNG" or "text/plain;
// charset=utf-8" is refused.
std::vector<std::string> attachment_meta_problems(std::string_view name, std::string_view mime, std::uint64_t size) {
  std::vector<std::string> out;
  if (blank(name)) out.emplace_back("name: required");
  if (size == 0) {
    out.emplace_back("size: file is empty");
  } else if (size > max_attachment_bytes) {
    out.emplace_back("size: exceeds 25 MiB limit");
  }
  bool allowed = false;
  for (auto m : kMimes) allowed = allowed || m == mime;
  if (!allowed) out.push_back("type: " + std::string(mime) + " is not an allowed attachment type");
  return out;
}

// Accepts a single file name directly under attachments/: a slash is not among the allowed
// characters, so "attachments/a/b.png" fails. Dots are allowed for extensions, which is why ".."
// needs its own test; that test also refuses names such as "a..b.png".
bool is_attachment_path(std::string_view path) {
  constexpr std::string_view prefix = "attachments/";
  if (!path.starts_with(prefix)) return false;
  const auto file = path.substr(prefix.size());
  if (file.empty() || file.find("..") != std::string_view::npos) return false;
  for (char c : file) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::vector<std::string> attachment_problems(const Attachment& a) {
  auto out = attachment_meta_problems(a.name, a.mime, a.size);
  if (blank(a.id)) out.emplace_back("id: required");
  if (!is_attachment_path(a.path)) out.emplace_back("path: must be a workspace-relative attachments/<file> path");
  return out;
}

bool is_channel_kind(std::string_view kind) {
  for (auto k : kKinds)
    if (k == kind) return true;
  return false;
}

// Unknown kinds fall back to the default instead of failing, and the match is case-sensitive:
// "voice" stays, "Voice" becomes "text".
std::string normalize_channel_kind(std::string_view kind) {
  return is_channel_kind(kind) ? std::string(kind) : std::string(default_channel_kind());
}

// {"name: required", "size: file is empty"} gives "name: required; size: file is empty"; no
// problems give an empty string.
std::string join_problems(const std::vector<std::string>& problems) {
  std::string out;
  for (const auto& p : problems) {
    if (!out.empty()) out += "; ";
    out += p;
  }
  return out;
}

std::expected<ChannelInfo, wire::Error> read_channel_info_text(std::string_view t) { return from_text<ChannelInfo>(t); }
std::expected<MessageInfo, wire::Error> read_message_info_text(std::string_view t) { return from_text<MessageInfo>(t); }
std::expected<ChannelRead, wire::Error> read_channel_read_text(std::string_view t) { return from_text<ChannelRead>(t); }
std::expected<Reaction, wire::Error> read_reaction_text(std::string_view t) { return from_text<Reaction>(t); }
std::expected<Attachment, wire::Error> read_attachment_text(std::string_view t) { return from_text<Attachment>(t); }
std::expected<std::vector<ChannelInfo>, wire::Error> read_channel_list_text(std::string_view t) {
  return from_text<std::vector<ChannelInfo>>(t);
}
std::expected<std::vector<MessageInfo>, wire::Error> read_message_list_text(std::string_view t) {
  return from_text<std::vector<MessageInfo>>(t);
}
std::expected<std::vector<ChannelRead>, wire::Error> read_channel_read_list_text(std::string_view t) {
  return from_text<std::vector<ChannelRead>>(t);
}

// The value readers consume their argument, so the caller must not rely on the JSON value's
// content afterwards, even when reading fails.
std::expected<ChannelInfo, wire::Error> read_channel_info_value(nlohmann::json&& v) {
  return from_value<ChannelInfo>(std::move(v));
}
std::expected<MessageInfo, wire::Error> read_message_info_value(nlohmann::json&& v) {
  return from_value<MessageInfo>(std::move(v));
}
std::expected<ChannelRead, wire::Error> read_channel_read_value(nlohmann::json&& v) {
  return from_value<ChannelRead>(std::move(v));
}
std::expected<Reaction, wire::Error> read_reaction_value(nlohmann::json&& v) {
  return from_value<Reaction>(std::move(v));
}
std::expected<Attachment, wire::Error> read_attachment_value(nlohmann::json&& v) {
  return from_value<Attachment>(std::move(v));
}

}  // namespace messaging
