#include "actions/snapshot_cache.hpp"

#include <atomic>
#include <utility>

#include "common/sqlite.hpp"
#include "operations/ops_op.hpp"
#include "operations/store.hpp"

namespace actions {

namespace {

SnapshotCache::Picture picture_of(std::shared_ptr<const operations::KeptSnapshot> kept) {
  if (!kept) return {};
  const operations::OpsSnapshot* snapshot = &kept->snapshot;
  return SnapshotCache::Picture(std::move(kept), snapshot);
}

}  // namespace

std::expected<SnapshotCache::Picture, operations::OpsError> SnapshotCache::kept_if_current(
    operations::OpsStore& store) const {
  std::shared_ptr<const operations::KeptSnapshot> kept;
  {
    std::lock_guard lock(mu_);
    kept = kept_;
  }
  if (!kept) return Picture{};
  auto head = store.journal_head();
  if (!head) return std::unexpected(head.error());
  return *head == kept->snapshot.seq ? picture_of(std::move(kept)) : Picture{};
}

std::expected<SnapshotCache::Picture, operations::OpsError> SnapshotCache::current(operations::OpsStore& store) {
  auto kept = kept_if_current(store);
  if (!kept || *kept) return kept;
  // Callers that find the picture old at once wait for one read instead of
  // each making their own.
  std::lock_guard refreshing(refresh_);
  kept = kept_if_current(store);
  if (!kept || *kept) return kept;
  std::shared_ptr<operations::KeptSnapshot> base;
  bool sole = false;
  {
    std::lock_guard lock(mu_);
    // Every copy of the kept one is made under this lock: held by nobody
    // else, it is taken out and its rows move into the next picture instead
    // of being copied (a million of them at a community's size).
    sole = kept_ && kept_.use_count() == 1;
    base = sole ? std::move(kept_) : kept_;
  }
  // Sees the last reader's release of it before its rows are moved.
  if (sole) std::atomic_thread_fence(std::memory_order_acquire);
  // Every caller, the blocking pool's threads among them, may wait on this
  // read: it never waits at the file's gate, whatever thread makes it.
  auto fresh = [&] {
    const common::sqlite::NeverWaitingAtGates past_gates;
    return sole ? store.snapshot_after(std::move(*base)) : store.snapshot_after(base.get());
  }();
  if (!fresh) return std::unexpected(fresh.error());
  auto made = std::make_shared<operations::KeptSnapshot>(std::move(*fresh));
  std::lock_guard lock(mu_);
  if (!kept_ || kept_->snapshot.seq <= made->snapshot.seq) kept_ = made;
  return picture_of(std::move(made));
}

}  // namespace actions
