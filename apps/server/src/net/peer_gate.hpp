#pragma once
// What the public listener lets in: no more connections at once than the
// descriptors left over after the reserve kept for the stores, migration
// copies, outgoing HTTP and the admin plane; and, per source address, a
// bounded number of connections that have not signed in yet, the oldest of
// them closed to make room for a new one.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace net {

struct PeerLimits {
  // Public connections open at once; past it the listener waits.
  std::size_t max_open = SIZE_MAX;
  // Connections of one source address that have not completed the hello.
  std::size_t before_hello_per_address = 256;
  // An accepted descriptor numbered at or above this shows that something
  // beside the counted connections left less than this margin free: it is
  // closed at once and the listener waits.
  std::size_t descriptor_watermark = SIZE_MAX;
  // For the log line: the limit and the reserve.
  std::size_t descriptor_limit = 0;
  std::size_t descriptor_reserve = 0;
};

class PeerGate : public std::enable_shared_from_this<PeerGate> {
  struct Entry;

 public:
  explicit PeerGate(PeerLimits limits) : limits_(limits) {}

  // One admitted connection, held for its whole life. Move-only.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept;
    Slot& operator=(Slot&& other) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot();

    // The connection completed its hello: it no longer counts against its
    // address's bound and is never closed to make room.
    void signed_in();
    explicit operator bool() const { return gate_ != nullptr; }

   private:
    friend class PeerGate;
    void release();
    std::shared_ptr<PeerGate> gate_;
    std::shared_ptr<Entry> entry_;
  };

  // Whether another connection may be admitted now.
  bool has_room() const;

  // Admits a connection from `address` (any text naming the source).
  // `close` ends that connection; it is called at most once, from the
  // thread admitting a newer connection of that address, when this one is
  // the oldest still before its hello and the bound is reached. The
  // connection may be ending at that moment: `close` must then do nothing.
  Slot admit(const std::string& address, std::function<void()> close);

  std::size_t open() const;
  std::size_t before_hello(const std::string& address) const;
  const PeerLimits& limits() const { return limits_; }

 private:
  using List = std::list<std::shared_ptr<Entry>>;
  struct Entry {
    std::string address;
    std::function<void()> close;
    bool listed = false;
    List::iterator where;
  };

  void unlist(Entry& e);  // under the lock
  void release(const std::shared_ptr<Entry>& entry);

  const PeerLimits limits_;
  mutable std::mutex lock_;
  std::size_t open_ = 0;
  std::unordered_map<std::string, List> waiting_;
};

}  // namespace net
