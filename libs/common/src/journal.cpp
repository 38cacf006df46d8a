#include "common/journal.hpp"

#include <optional>
#include <utility>

namespace common::sqlite {

std::expected<std::uint64_t, Error> append_numbered(Connection& db, std::uint64_t head, std::size_t count,
                                                     const JournalInsert& insert, const JournalHead& stored_head) {
  // A failed insert takes back only itself: with one row there is nothing
  // else of the attempt to take back.
  const bool several = count > 1;
  if (several)
    if (auto r = db.exec("SAVEPOINT journal_rows"); !r) return std::unexpected(std::move(r.error()));
  for (bool retried = false;; retried = true) {
    std::optional<Error> failed;
    for (std::size_t i = 0; i < count && !failed; ++i)
      if (auto r = insert(i, head + 1 + i); !r) failed = std::move(r.error());
    if (!failed) {
      if (several)
        if (auto r = db.exec("RELEASE journal_rows"); !r) return std::unexpected(std::move(r.error()));
      return head;
    }
    if (retried || failed->code != rc::constraint) return std::unexpected(std::move(*failed));
    if (several)
      if (auto r = db.exec("ROLLBACK TO journal_rows"); !r) return std::unexpected(std::move(r.error()));
    auto stored = stored_head();
    if (!stored) return std::unexpected(std::move(stored.error()));
    // Nothing stored beyond the head: the constraint was not the seq's.
    if (*stored <= head) return std::unexpected(std::move(*failed));
    head = *stored;
  }
}

}  // namespace common::sqlite
