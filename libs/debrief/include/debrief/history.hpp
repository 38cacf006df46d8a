#pragma once
// An operation's debrief history, rebuilt for every request from the
// operations change journal, the operations snapshot and the readiness runs:
// the ordered timeline entries that the timeline pages, the summary counts
// and the exports carry. Nothing of it is stored.

#include <cstdint>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/label.hpp"
#include "operations/ops_op.hpp"
#include "preflight/records.hpp"
#include "wire/label.hpp"
#include "wire/schema.hpp"

namespace debrief {

// At most this many journal changes (of all operations) are read per request.
inline constexpr std::uint64_t kHistoryEventLimit = 20'000;
// A delay above this between a member's own time and the change carrying it
// makes the report "delayed".
inline constexpr std::int64_t kReportDelayMs = 120'000;
// The window reaches this long past an operation's completion.
inline constexpr std::int64_t kAfterCompletionMs = 604'800'000;

// The timeline kinds, in their fixed order.
inline constexpr std::string_view kTimelineKinds[] = {"status",  "roster",   "assignment", "checkin", "state",
                                                      "report",  "order",    "receipt",    "request", "asset",
                                                      "logistics", "comms", "preflight"};

// One readable fact of an operation's history.
struct TimelineEntry {
  std::uint64_t seq = 0;  // the journal change it came from; 0 for a readiness run
  std::string at;
  std::string kind;
  std::string phase;  // "pre", "staging", "live" or "post"
  std::string actor_id;
  std::string account_id;
  std::string unit_id;
  std::string asset_id;
  std::string subject_kind;
  std::string subject_id;
  common::TrelmLabel label;
  std::string detail;
  std::string provenance;  // "observed", "reported", "inferred" or "delayed"
  friend bool operator==(const TimelineEntry&, const TimelineEntry&) = default;
};

// "debrief.timeline": one page of the filtered entries.
struct TimelineParams {
  std::string operation_id;
  std::uint64_t after = 0;  // filtered entries to skip
  std::uint64_t limit = 0;  // 0: 200; above 1000: 1000
  std::vector<std::string> phases;
  std::vector<std::string> kinds;
  std::string unit_id;
  std::string account_id;  // matches the entry's accountId or actorId
  std::string asset_id;
};

struct TimelinePage {
  std::string operation_id;
  std::vector<TimelineEntry> entries;
  std::uint64_t next_after = 0;
  bool exhausted = false;
  std::uint64_t total = 0;    // entries passing the filters
  std::uint64_t scanned = 0;  // journal changes read, all operations
  bool truncated = false;     // the journal read stopped at its limit
  friend bool operator==(const TimelinePage&, const TimelinePage&) = default;
};

// Timeline entries packed one after another into a block's bytes: a long
// timeline costs about the length of its texts, not a record of 440 bytes
// and an allocation per id, time and label argument for every entry.
class EntryBlock {
 public:
  EntryBlock() = default;
  EntryBlock(std::initializer_list<TimelineEntry> entries);
  template <class It>
  EntryBlock(It first, It last) {
    for (; first != last; ++first) push_back(*first);
  }

  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  // Bytes of the packed entries.
  std::size_t bytes() const { return bytes_.size(); }
  void reserve(std::size_t entries, std::size_t bytes);

  void push_back(const TimelineEntry& entry);
  // Entry `i` of `from`, taken as it is packed.
  void push_packed(const EntryBlock& from, std::size_t i);

  // Entry `i`, unpacked into `into` (whose texts' room is reused).
  void read(std::size_t i, TimelineEntry& into) const;
  TimelineEntry operator[](std::size_t i) const;
  // Single fields of entry `i`, read in place.
  std::uint64_t seq(std::size_t i) const;
  std::string_view at(std::size_t i) const;
  std::string_view kind(std::size_t i) const;
  std::string_view phase(std::size_t i) const;

  // Gives the block's memory back; the block is empty after it.
  void release();

  class const_iterator {
   public:
    using value_type = TimelineEntry;
    using difference_type = std::ptrdiff_t;
    const_iterator() = default;
    const_iterator(const EntryBlock* block, std::size_t i) : block_(block), i_(i) {}
    TimelineEntry operator*() const { return (*block_)[i_]; }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    const_iterator operator++(int) { return {block_, i_++}; }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.i_ == b.i_; }

   private:
    const EntryBlock* block_ = nullptr;
    std::size_t i_ = 0;
  };
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

  friend bool operator==(const EntryBlock&, const EntryBlock&) = default;

 private:
  std::string_view packed(std::size_t i) const;

  std::string bytes_;
  std::vector<std::size_t> ends_;  // where each entry's bytes end
};

// Entries held in blocks of a bounded size: a long timeline is never moved
// into one grown block, and a writer can give its blocks back one at a time.
using EntryBlocks = std::vector<EntryBlock>;

// The entries of the blocks in one vector, each block given back once moved.
std::vector<TimelineEntry> joined_entries(EntryBlocks&& blocks);

// Everything one request knows of an operation's history.
struct DebriefHistory {
  operations::Operation operation;
  std::vector<TimelineEntry> entries;       // chronological (see sort_entries)
  std::vector<operations::OpsEvent> events;  // the journal read, sequence order, all operations
  std::vector<operations::LifecycleEntry> lifecycle;  // the operation's rows of the snapshot
  std::vector<preflight::PreflightRunSummary> preflight_runs;  // version descending
  std::uint64_t unit_count = 0;  // the operation's units in the snapshot
  bool truncated = false;        // the journal read hit its limit
};

// The journal window of an operation: from its creation (or the earliest
// time when that is unknown) to the later of now and a week past completion.
struct HistoryWindow {
  std::string from;
  std::string to;
  friend bool operator==(const HistoryWindow&, const HistoryWindow&) = default;
};
HistoryWindow history_window(const operations::Operation& operation, std::string_view now);

// Unit id → unit name of the operation's units.
using UnitNames = std::map<std::string, std::string, std::less<>>;

// The entries the journal changes make for the operation, in build order.
std::vector<TimelineEntry> build_timeline(const operations::Operation& operation,
                                          std::span<const operations::OpsEvent> events, const UnitNames& unit_names);

// An entry of the change with its time, actor and seq; every other text empty.
TimelineEntry new_entry(const operations::OpsEvent& event, std::string kind, std::string phase,
                        common::TrelmLabel label, std::string provenance);
// As new_entry, about the participation's member and unit.
TimelineEntry participation_entry(const operations::OpsEvent& event, const operations::Participation& participation,
                                  std::string kind, std::string phase, common::TrelmLabel label,
                                  std::string provenance);

// One entry per readiness run, in the runs' order, each in the phase of the
// last of `built` (build order) whose instant is not after the run's.
std::vector<TimelineEntry> preflight_entries(std::span<const preflight::PreflightRunSummary> runs,
                                             std::span<const TimelineEntry> built);

// Chronological order: the instant of `at` (a text that is no time first),
// then seq; entries equal on both keep their order.
void sort_entries(std::vector<TimelineEntry>& entries);
// The same order across blocks, into new blocks; each block is given back
// once its entries moved on, so the entries are held about once.
void sort_entries(EntryBlocks& blocks);

// A history built change by change as the journal window is read, so the
// changes themselves are never held; the snapshot and the readiness runs,
// read after the journal, come at the end. What it builds is what
// assemble_history builds from the same reads, less the changes.
class HistoryBuilder {
 public:
  explicit HistoryBuilder(operations::Operation operation);
  HistoryBuilder(HistoryBuilder&&) noexcept;
  HistoryBuilder& operator=(HistoryBuilder&&) noexcept;
  ~HistoryBuilder();

  // The next change of the window, in sequence order.
  void take(const operations::OpsEvent& event);
  // The history, `events` left empty.
  DebriefHistory finish(bool truncated, const operations::OpsSnapshot& snapshot,
                        std::vector<preflight::PreflightRunSummary> runs) &&;
  // The same with its entries left in blocks (the history's own `entries`
  // empty), for a reader that gives them back as it goes.
  struct InBlocks {
    DebriefHistory history;
    EntryBlocks entries;
  };
  InBlocks finish_in_blocks(bool truncated, const operations::OpsSnapshot& snapshot,
                            std::vector<preflight::PreflightRunSummary> runs) &&;

 private:
  struct Walk;
  std::unique_ptr<Walk> walk_;
};

// The history of `operation` from what the stores gave: the journal window,
// the snapshot (units and lifecycle rows of the operation are taken from it)
// and the readiness runs. Builds, appends the readiness entries and sorts.
DebriefHistory assemble_history(operations::Operation operation, std::vector<operations::OpsEvent> events,
                                bool truncated, const operations::OpsSnapshot& snapshot,
                                std::vector<preflight::PreflightRunSummary> runs);

// The entries passing the filters of `params`, in order.
std::vector<const TimelineEntry*> matching_entries(std::span<const TimelineEntry> entries,
                                                   const TimelineParams& params);

// The page `params` asks for.
TimelinePage timeline_page(std::string_view operation_id, std::span<const TimelineEntry> entries,
                           const TimelineParams& params, std::uint64_t scanned, bool truncated);

// Compact JSON text, keys in declared order (the label as key, then args),
// appended to `out`.
void write_timeline_entry_json(std::string& out, const TimelineEntry& entry);
void write_label_json(std::string& out, const common::TrelmLabel& label);

// A quantity as label text: "3" for a whole number, else the shortest form
// that reads back ("2.5").
std::string quantity_text(double value);

}  // namespace debrief

template <>
struct wire::Schema<debrief::TimelineEntry> {
  using R = debrief::TimelineEntry;
  static constexpr std::string_view name = "TimelineEntry";
  static constexpr auto fields = std::tuple{
      wire::field("seq", &R::seq),
      wire::field("at", &R::at),
      wire::field("kind", &R::kind),
      wire::field("phase", &R::phase),
      wire::field("actorId", &R::actor_id),
      wire::field("accountId", &R::account_id),
      wire::field("unitId", &R::unit_id),
      wire::field("assetId", &R::asset_id),
      wire::field("subjectKind", &R::subject_kind),
      wire::field("subjectId", &R::subject_id),
      wire::field("label", &R::label),
      wire::field("detail", &R::detail),
      wire::field("provenance", &R::provenance)};
};

template <>
struct wire::Schema<debrief::TimelineParams> {
  using R = debrief::TimelineParams;
  static constexpr std::string_view name = "TimelineParams";
  static constexpr auto fields = std::tuple{
      wire::field("operationId", &R::operation_id, wire::defaulted),
      wire::field("after", &R::after, wire::defaulted),
      wire::field("limit", &R::limit, wire::defaulted),
      wire::field("phases", &R::phases, wire::defaulted),
      wire::field("kinds", &R::kinds, wire::defaulted),
      wire::field("unitId", &R::unit_id, wire::defaulted),
      wire::field("accountId", &R::account_id, wire::defaulted),
      wire::field("assetId", &R::asset_id, wire::defaulted)};
};

template <>
struct wire::Schema<debrief::TimelinePage> {
  using R = debrief::TimelinePage;
  static constexpr std::string_view name = "TimelinePage";
  static constexpr auto fields = std::tuple{
      wire::field("operationId", &R::operation_id), wire::field("entries", &R::entries),
      wire::field("nextAfter", &R::next_after),     wire::field("exhausted", &R::exhausted),
      wire::field("total", &R::total),              wire::field("scanned", &R::scanned),
      wire::field("truncated", &R::truncated)};
};
