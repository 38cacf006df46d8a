#pragma once
// Numbering the rows of a change journal inside a write transaction.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>

#include "common/sqlite.hpp"

namespace common::sqlite {

// Puts the journal row `index` in at `seq`, on the caller's connection.
using JournalInsert = std::function<std::expected<void, Error>(std::size_t index, std::uint64_t seq)>;
// The highest seq stored, read on the caller's connection.
using JournalHead = std::function<std::expected<std::uint64_t, Error>()>;

// Inserts `count` rows numbered head + 1, head + 2, ... inside the caller's
// open transaction and returns the head they were numbered after. A seq
// already taken means the journal grew behind the caller's back (another
// process, a file put back): the rows go in again once, numbered after the
// stored head, which the caller's write lock keeps still meanwhile.
std::expected<std::uint64_t, Error> append_numbered(Connection& db, std::uint64_t head, std::size_t count,
                                                     const JournalInsert& insert, const JournalHead& stored_head);

}  // namespace common::sqlite
