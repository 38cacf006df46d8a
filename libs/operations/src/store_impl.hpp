#pragma once
// What the store's writes share inside the library: the body result of a
// write, the record a write changes, word lists and the time sort key.

#include <algorithm>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <vector>

#include "operations/store.hpp"

namespace operations::detail {

using Ops = std::expected<std::vector<OpsOp>, OpsError>;

// The record a keyed write changes: NotFound when absent, Stale when the
// context expects another revision.
template <class T>
std::expected<T, OpsError> found_at_revision(std::expected<std::optional<T>, OpsError> read,
                                             const IdempotencyContext* ctx) {
  if (!read) return std::unexpected(read.error());
  if (!*read) return std::unexpected(OpsError::not_found());
  if (ctx && ctx->expected_revision && *ctx->expected_revision != (*read)->revision)
    return std::unexpected(OpsError::stale((*read)->revision, *ctx->expected_revision));
  return std::move(**read);
}

// The record a write changes, NotFound when absent.
template <class T>
std::expected<T, OpsError> required(std::expected<std::optional<T>, OpsError> read) {
  return found_at_revision(std::move(read), nullptr);
}

inline bool word_in(std::string_view v, std::initializer_list<std::string_view> words) {
  return std::ranges::find(words, v) != words.end();
}

// The canonical time key of a time column (a string literal): seconds, ".",
// nine fraction digits, so texts with and without fractions sort by the
// instant they name.
#define QV_TIME_KEY(X)                                                                                     \
  "(substr(" X ", 1, 19) || '.' || substr((CASE WHEN substr(" X ", 20, 1) = '.' THEN "                    \
  "rtrim(substr(" X ", 21), 'Z') ELSE '' END) || '000000000', 1, 9))"
#define QV_UPDATED_AT_KEY QV_TIME_KEY("updated_at")

}  // namespace operations::detail
