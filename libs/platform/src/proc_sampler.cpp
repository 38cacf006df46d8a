/*
 * Turns the text of the kernel's stat and meminfo files into CPU and memory figures. The parsers
 * work on text alone; ProcSampler reads the files, calls them and stores what they return. CPU
 * usage is the difference between two readings, so the first successful refresh_cpu only sets a
 * baseline and a later one gives a figure. A refresh that cannot read or parse its file returns
 * false and leaves the stored figures as they were.
 */
#include <charconv>
#include <limits>
#include <utility>

#include <common/fs.hpp>

#include "platform/cpu_memory.hpp"

namespace platform {

namespace {

// The system's figures, which it shows as files of no size: a line per CPU
// and one of a number per interrupt, and a few dozen lines of memory.
constexpr common::SizeBound proc_stat_bound{.bytes = 16 << 20, .what = "the system's CPU figures"};
constexpr common::SizeBound meminfo_bound{.bytes = 1 << 20, .what = "the system's memory figures"};

bool is_space(char c) { return c == ' ' || c == '\t'; }

// Splits off the next blank-separated word of `s`.
std::string_view next_word(std::string_view& s) {
  std::size_t i = 0;
  while (i < s.size() && is_space(s[i])) ++i;
  std::size_t j = i;
  while (j < s.size() && !is_space(s[j])) ++j;
  const auto word = s.substr(i, j - i);
  // Drops the word and the blanks before it; blanks after it stay for the next call, and a used-up
  // line yields an empty word.
  s.remove_prefix(j);
  return word;
}

std::optional<std::uint64_t> to_u64(std::string_view w) {
  std::uint64_t v = 0;
  const auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
  // The whole word must be digits: "12x" stops at the x and is refused, as is a number too large
  // for 64 bits.
  if (ec != std::errc{} || p != w.data() + w.size() || w.empty()) return std::nullopt;
  return v;
}

std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  // Compares with the room left above a, since a + b itself would wrap.
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t kib_to_bytes(std::uint64_t kib) {
  return kib > std::numeric_limits<std::uint64_t>::max() / 1024 ? std::numeric_limits<std::uint64_t>::max()
                                                                 : kib * 1024;
}

}  // namespace

std::optional<CpuTimes> parse_proc_stat(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  // Only the first line, the total over all CPUs, will do: a line for one CPU starts with a word
  // such as "cpu0".
  if (next_word(line) != "cpu") return std::nullopt;
  // user nice system idle iowait irq softirq steal guest guest_nice; guest time
  // is already counted in user and nice.
  std::uint64_t f[8] = {};
  int n = 0;
  for (; n < 8; ++n) {
    const auto w = next_word(line);
    if (w.empty()) break;
    const auto v = to_u64(w);
    if (!v) return std::nullopt;
    f[n] = *v;
  }
  // Fields after the fourth may be absent and count as zero, but without the idle field no usage
  // can be worked out.
  if (n < 4) return std::nullopt;
  CpuTimes t;
  // Time waiting for I/O counts as idle: "cpu 10 0 5 80 5 0 0 0" gives busy 15 and idle 85.
  for (int i : {0, 1, 2, 5, 6, 7}) t.busy = add_sat(t.busy, f[i]);
  t.idle = add_sat(f[3], f[4]);
  return t;
}

std::optional<MemoryFigures> parse_meminfo(std::string_view text) {
  std::optional<std::uint64_t> total, available, free, buffers, cached;
  while (!text.empty()) {
    const auto eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const auto key = line.substr(0, colon);
    std::string_view rest = line.substr(colon + 1);
    const auto value = to_u64(next_word(rest));
    // A line without a plain number is skipped; only a missing MemTotal refuses the whole text.
    if (!value) continue;
    const auto unit = next_word(rest);
    const std::uint64_t bytes = unit == "kB" ? kib_to_bytes(*value) : *value;
    if (key == "MemTotal") total = bytes;
    else if (key == "MemAvailable") available = bytes;
    else if (key == "MemFree") free = bytes;
    else if (key == "Buffers") buffers = bytes;
    else if (key == "Cached") cached = bytes;
  }
  if (!total) return std::nullopt;
  MemoryFigures m;
  m.total_bytes = *total;
  if (available) {
    m.available_bytes = *available;
  } else {
    // Without MemAvailable the sum of free, buffers and cached memory stands in, each counting as
    // zero if absent.
    m.available_bytes = add_sat(add_sat(free.value_or(0), buffers.value_or(0)), cached.value_or(0));
  }
  return m;
}

std::optional<float> cpu_usage_between(const CpuTimes& before, const CpuTimes& after) {
  // A counter that went backwards counts as no progress, since the unsigned difference would wrap
  // to a huge value.
  const std::uint64_t busy = after.busy > before.busy ? after.busy - before.busy : 0;
  const std::uint64_t idle = after.idle > before.idle ? after.idle - before.idle : 0;
  const double ticks = static_cast<double>(busy) + static_cast<double>(idle);
  if (ticks <= 0.0) return std::nullopt;
  // Busy up by 30 and idle up by 70 gives 30 / 100 * 100 = 30 percent.
  return static_cast<float>(static_cast<double>(busy) / ticks * 100.0);
}

ProcSampler::ProcSampler(std::filesystem::path stat_path, std::filesystem::path meminfo_path)
    : stat_path_(std::move(stat_path)), meminfo_path_(std::move(meminfo_path)) {}

bool ProcSampler::refresh_cpu() {
  const auto text = common::read_plain_file(stat_path_, proc_stat_bound);
  if (!text) return false;
  const auto now = parse_proc_stat(*text);
  if (!now) return false;
  // Within one clock tick nothing can be measured: the last figure stands.
  if (previous_) {
    if (const auto usage = cpu_usage_between(*previous_, *now)) usage_ = *usage;
  }
  // The next refresh measures from this reading, whether or not it gave a figure.
  previous_ = *now;
  return true;
}

bool ProcSampler::refresh_memory() {
  const auto text = common::read_plain_file(meminfo_path_, meminfo_bound);
  if (!text) return false;
  const auto m = parse_meminfo(*text);
  if (!m) return false;
  memory_ = *m;
  return true;
}

std::unique_ptr<CpuMemorySampler> make_cpu_memory_sampler() { return std::make_unique<ProcSampler>(); }

}  // namespace platform
