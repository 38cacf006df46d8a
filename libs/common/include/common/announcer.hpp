#pragma once
// How a store built on the group commit (common/group_commit.hpp) tells
// what its writes committed.

#include <exception>
#include <functional>
#include <utility>

namespace common::sqlite {

// The log line of an announcement that threw.
void announce_failed(const char* what) noexcept;

// What a store tells of its committed writes (the server's live frames):
// called from a write's committed() step, so by the batch's leader, in
// commit order and before the next batch of the file begins. Every reader of
// what it tells then sees one file's changes in the order they committed,
// however the writers of a batch are woken. Set before the store is shared;
// what it throws is logged and dropped (the write is on disk all the same).
template <class Change>
class Announcer {
 public:
  void set(std::function<void(const Change&)> tell) { tell_ = std::move(tell); }
  void operator()(const Change& change) const noexcept {
    if (!tell_) return;
    try {
      tell_(change);
    } catch (const std::exception& e) {
      announce_failed(e.what());
    } catch (...) {
      announce_failed("unknown error");
    }
  }

 private:
  std::function<void(const Change&)> tell_;
};

}  // namespace common::sqlite
