// Timeline entries packed into bytes: the entry's seq, then each text as its
// length (7 bits a byte, low first) and its bytes, at and kind first so that
// sorting and filtering read them in place, then the label's arguments.

#include <cstring>
#include <tuple>

#include "debrief/history.hpp"

namespace debrief {

namespace {

// A length below 128 takes one byte, and zero is a single zero byte. 300 is written as 0xAC 0x02:
// its low seven bits (44) with the high bit set, then the remaining 2.
void put_length(std::string& out, std::size_t n) {
  while (n >= 0x80) {
    out += static_cast<char>(0x80 | (n & 0x7f));
    n >>= 7;
  }
  out += static_cast<char>(n);
}

void put_text(std::string& out, std::string_view text) {
  put_length(out, text.size());
  out += text;
}

// Reads the packed entry a field at a time.
class Unpack {
 public:
  explicit Unpack(std::string_view packed) : p_(packed) {}
  std::uint64_t seq() {
    std::uint64_t v = 0;
    // Copied out because the packed bytes have no alignment. The bytes are in the machine's own
    // order, as push_back wrote them.
    std::memcpy(&v, p_.data(), sizeof v);
    p_.remove_prefix(sizeof v);
    return v;
  }
  // The view must stand at a length written by put_length, since the loop runs until it meets a
  // byte without the high bit.
  std::size_t length() {
    std::size_t n = 0;
    for (int shift = 0;; shift += 7) {
      const auto byte = static_cast<unsigned char>(p_.front());
      p_.remove_prefix(1);
      n |= static_cast<std::size_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return n;
    }
  }
  // The view returned points into the block's bytes, so it must not outlive a change to the block
  // or its release.
  std::string_view text() {
    const std::size_t n = length();
    const auto t = p_.substr(0, n);
    p_.remove_prefix(n);
    return t;
  }
  void skip_texts(int n) {
    for (int i = 0; i < n; ++i) (void)text();
  }

 private:
  std::string_view p_;
};

// The entry's texts in their packed order.
template <class Entry>
auto texts_of(Entry& e) {
  // This order is the format itself: push_back writes by it and read reads by it. The in-place
  // readers count on at, kind and phase being the first three.
  return std::tie(e.at, e.kind, e.phase, e.actor_id, e.account_id, e.unit_id, e.asset_id, e.subject_kind,
                  e.subject_id, e.label.key, e.detail, e.provenance);
}

}  // namespace

EntryBlock::EntryBlock(std::initializer_list<TimelineEntry> entries) : EntryBlock(entries.begin(), entries.end()) {}

void EntryBlock::reserve(std::size_t entries, std::size_t bytes) {
  ends_.reserve(entries);
  bytes_.reserve(bytes);
}

void EntryBlock::push_back(const TimelineEntry& entry) {
  char seq[sizeof entry.seq];
  std::memcpy(seq, &entry.seq, sizeof seq);
  bytes_.append(seq, sizeof seq);
  std::apply([&](const auto&... text) { (put_text(bytes_, text), ...); }, texts_of(entry));
  // The count goes first so that read knows how many name and value pairs follow.
  put_length(bytes_, entry.label.args.size());
  for (const auto& [name, value] : entry.label.args) {
    put_text(bytes_, name);
    put_text(bytes_, value);
  }
  ends_.push_back(bytes_.size());
}

// An entry runs from the end of the one before it to its own end. With ends_ holding 120 and 300,
// entry 1 is the 180 bytes from 120.
std::string_view EntryBlock::packed(std::size_t i) const {
  const std::size_t from = i == 0 ? 0 : ends_[i - 1];
  return std::string_view(bytes_).substr(from, ends_[i] - from);
}

void EntryBlock::push_packed(const EntryBlock& from, std::size_t i) {
  bytes_ += from.packed(i);
  ends_.push_back(bytes_.size());
}

// Overwrites each packed field of `into`, so one record can serve for a whole loop without keeping
// anything of the entry before.
void EntryBlock::read(std::size_t i, TimelineEntry& into) const {
  Unpack u(packed(i));
  into.seq = u.seq();
  std::apply([&](auto&... text) { ((text = u.text()), ...); }, texts_of(into));
  into.label.args.clear();
  for (std::size_t n = u.length(); n > 0; --n) {
    // Read in a statement of its own, because the order in which a call's arguments are evaluated
    // is not fixed and the name comes first in the bytes.
    const auto name = u.text();
    into.label.args.emplace(name, u.text());
  }
}

TimelineEntry EntryBlock::operator[](std::size_t i) const {
  TimelineEntry e;
  read(i, e);
  return e;
}

std::uint64_t EntryBlock::seq(std::size_t i) const { return Unpack(packed(i)).seq(); }

std::string_view EntryBlock::at(std::size_t i) const {
  Unpack u(packed(i));
  (void)u.seq();
  return u.text();
}

std::string_view EntryBlock::kind(std::size_t i) const {
  Unpack u(packed(i));
  (void)u.seq();
  u.skip_texts(1);
  return u.text();
}

std::string_view EntryBlock::phase(std::size_t i) const {
  Unpack u(packed(i));
  (void)u.seq();
  u.skip_texts(2);
  return u.text();
}

void EntryBlock::release() {
  // Swapping with an empty string gives the memory back, where clear() could keep the capacity.
  std::string().swap(bytes_);
  std::vector<std::size_t>().swap(ends_);
}

}  // namespace debrief
