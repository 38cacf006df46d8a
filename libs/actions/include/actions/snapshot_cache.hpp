#pragma once
// The operations picture the quick actions are computed from, kept between
// calls: every member asks after every change, so one read serves them all
// until the next change is journalled. A kept picture is handed out only
// while the store's journal head is its sequence, so a reply from it is the
// reply a fresh read would give. The head is the store's own count of its
// writes (the store is the only writer of its database), so asking costs no
// database read. A new picture is made from the kept one: only the
// participations the changes since touched are read again.

#include <expected>
#include <memory>
#include <mutex>

namespace operations {
class OpsStore;
struct OpsSnapshot;
struct KeptSnapshot;
struct OpsError;
}  // namespace operations

namespace actions {

class SnapshotCache {
 public:
  using Picture = std::shared_ptr<const operations::OpsSnapshot>;

  // The current picture: the kept one while the journal ends at its
  // sequence, else a new one (one at a time), kept for the next caller.
  std::expected<Picture, operations::OpsError> current(operations::OpsStore& store);

 private:
  // The kept picture when the journal has nothing beyond it; none otherwise.
  std::expected<Picture, operations::OpsError> kept_if_current(operations::OpsStore& store) const;

  mutable std::mutex mu_;  // guards kept_
  std::mutex refresh_;     // one read at a time
  std::shared_ptr<operations::KeptSnapshot> kept_;  // handed out only as const
};

}  // namespace actions
