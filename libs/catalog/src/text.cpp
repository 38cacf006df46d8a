/*
 * Ranks the catalog's sources, prepares text for searching and computes content hashes. fold_text
 * reduces text to words separated by single spaces, and fts_prefix_terms splits on such spaces to
 * build query terms. bundle_integrity hashes the JSON form of a bundle's entities through
 * sha256_hex. The functions keep no changing state between calls, so their order does not matter.
 */
#include "catalog/text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <openssl/evp.h>

#include <array>
#include <utility>

#include "catalog/records.hpp"

namespace catalog {

// An id outside the table gets 10, which ranks below every listed source.
std::int64_t source_priority(std::string_view provider_id) {
  static constexpr std::array<std::pair<std::string_view, std::int64_t>, 5> table{{
      {"override", 1000}, {"manual", 100}, {"uex", 60}, {"scwiki", 50}, {"fleetyards", 40}}};
  for (const auto& [id, precedence] : table)
    if (id == provider_id) return precedence;
  return 10;
}

namespace {

// The plain letter of a common accented Latin letter, or 0.
char plain_latin(UChar32 c) {
  // Upper and lower case both map to the small letter: 0xC9 and 0xE9 give 'e'. The ranges leave
  // out 0xD7 and 0xF7, which are the multiplication and division signs.
  if ((c >= 0xC0 && c <= 0xC5) || (c >= 0xE0 && c <= 0xE5)) return 'a';
  if ((c >= 0xC8 && c <= 0xCB) || (c >= 0xE8 && c <= 0xEB)) return 'e';
  if ((c >= 0xCC && c <= 0xCF) || (c >= 0xEC && c <= 0xEF)) return 'i';
  if ((c >= 0xD2 && c <= 0xD6) || (c >= 0xF2 && c <= 0xF6)) return 'o';
  if ((c >= 0xD9 && c <= 0xDC) || (c >= 0xF9 && c <= 0xFC)) return 'u';
  if (c == 0xC7 || c == 0xE7) return 'c';
  if (c == 0xD1 || c == 0xF1) return 'n';
  return 0;
}

bool letter_or_digit(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

}  // namespace

// For example, "Pilot's  Café-7" becomes "pilots cafe 7": the apostrophe vanishes, the two spaces
// become one, and the hyphen becomes a space.
std::string fold_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c = 0;
    // Moves i past the whole sequence, at least one byte, so the loop ends even on malformed
    // input, for which c is negative.
    U8_NEXT(s, i, length, c);
    if (c < 0) c = 0xFFFD;  // a malformed byte is a separator
    if (const char plain = plain_latin(c)) {
      out.push_back(plain);
    } else if (c == 0x27 || c == 0x60 || c == 0x2019) {
      // Apostrophes join the letters around them.
    } else if (c < 0x80 && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
    } else if (c >= 0x80 && c != 0xFFFD && letter_or_digit(c)) {
      // Copies the original bytes, so letters outside ASCII and plain_latin keep their case.
      out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    } else if (!out.empty() && out.back() != ' ') {
      // Added only after a non-space, so the result has no leading or doubled spaces.
      out.push_back(' ');
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// "red ship" gives "red"* and "ship"*. The quotes make the full-text query treat a piece as text
// and not as an operator, so quotes inside the piece are dropped.
std::vector<std::string> fts_prefix_terms(std::string_view text) {
  std::vector<std::string> terms;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const auto end = std::min(text.find(' ', pos), text.size());
    const auto piece = text.substr(pos, end - pos);
    if (!piece.empty()) {
      std::string term = "\"";
      for (char c : piece)
        if (c != '"') term.push_back(c);
      term += "\"*";
      terms.push_back(std::move(term));
    }
    pos = end + 1;
  }
  return terms;
}

std::string sha256_hex(std::string_view bytes) {
  static constexpr char hex[] = "0123456789abcdef";
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_sha256(), nullptr);
  std::string out;
  out.reserve(64);
  for (unsigned int k = 0; k < len; ++k) {
    // The high half comes first: byte 0xA7 is written as "a7", and 32 bytes fill the 64 characters
    // reserved.
    out.push_back(hex[digest[k] >> 4]);
    out.push_back(hex[digest[k] & 0xF]);
  }
  return out;
}

// The hash covers the written JSON, so a change in how that JSON is written also changes the value
// for unchanged entities.
std::string bundle_integrity(const std::vector<CatalogBundleEntity>& entities) {
  return sha256_hex(write_bundle_entities_json(entities));
}

// Entities without an external id are identified by name, so two with the same name get the same
// id.
std::string effective_external_id(const CatalogBundleEntity& entity) {
  if (!entity.externalId.empty()) return entity.externalId;
  return "name:" + entity.name;
}

}  // namespace catalog
