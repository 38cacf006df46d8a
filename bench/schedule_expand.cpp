// Series expansion over a year and the wall-time conversion under it: 500 series
// in 50 zones, daily, weekly and monthly; conversions in a year the zone files
// list (2026) and in one only their closing rule covers (2045).

#include <benchmark/benchmark.h>

#include <array>
#include <string>
#include <vector>

#include <schedule/expand.hpp>
#include <schedule/zones.hpp>

namespace {

// The size is spelled out, so an entry too many fails to compile, while one too few leaves a null
// pointer that the loops below would hand to zone_by_name.
constexpr std::array<const char*, 50> kZones{
    "America/Chicago",     "America/New_York",   "America/Los_Angeles", "America/Denver",     "America/Phoenix",
    "America/Anchorage",   "America/Halifax",    "America/St_Johns",    "America/Sao_Paulo",  "America/Santiago",
    "America/Mexico_City", "America/Bogota",     "America/Nuuk",        "America/Havana",     "Pacific/Honolulu",
    "Europe/Berlin",       "Europe/London",      "Europe/Paris",        "Europe/Madrid",      "Europe/Rome",
    "Europe/Warsaw",       "Europe/Helsinki",    "Europe/Athens",       "Europe/Istanbul",    "Europe/Moscow",
    "Europe/Dublin",       "Europe/Lisbon",      "Europe/Kyiv",         "Atlantic/Azores",    "Africa/Cairo",
    "Africa/Casablanca",   "Africa/Johannesburg", "Asia/Jerusalem",     "Asia/Tehran",        "Asia/Dubai",
    "Asia/Kolkata",        "Asia/Kathmandu",     "Asia/Shanghai",       "Asia/Tokyo",         "Asia/Seoul",
    "Asia/Singapore",      "Australia/Sydney",   "Australia/Adelaide",  "Australia/Perth",    "Australia/Lord_Howe",
    "Pacific/Auckland",    "Pacific/Chatham",    "Pacific/Apia",        "Pacific/Kiritimati", "UTC"};

// Midnight at the start of `date`, with no zone offset applied. The parse result is dereferenced
// unchecked, so pass only a valid date literal.
schedule::Instant at(const char* date) {
  return schedule::Instant{schedule::days_from_date(*schedule::parse_local_date(date)) * 86'400, 0};
}

std::vector<schedule::EventSeries> make_series() {
  std::vector<schedule::EventSeries> all;
  for (int i = 0; i < 500; ++i) {
    schedule::EventSeries s;
    s.id = "ser_" + std::to_string(i);
    s.name = "Series";
    // 500 series over 50 zones give each zone ten. As 50 is no multiple of 3, those ten run
    // through all three frequencies below: zone 0 gets i = 0 (daily), 50 (monthly), 100 (weekly).
    s.tz = kZones[static_cast<std::size_t>(i) % kZones.size()];
    // 50 is even, so a zone keeps one start time throughout. America/New_York, at index 1, gets
    // 02:30, a wall time its spring clock change skips.
    s.start_local = i % 2 == 0 ? "2025-06-01T19:30" : "2024-02-29T02:30";
    switch (i % 3) {
      case 0:
        s.freq = "daily";
        s.interval = 1 + i % 4;
        break;
      case 1:
        s.freq = "weekly";
        s.by_weekday = {1, 3, 5};
        break;
      default:
        s.freq = "monthly";
        // Reaches days that short months lack: i = 92 is monthly (92 % 3 = 2) and gets day 1 + 30
        // = 31.
        s.by_monthday = 1 + i % 31;
        break;
    }
    all.push_back(std::move(s));
  }
  return all;
}

void BM_ExpandYear(benchmark::State& state) {
  const auto series = make_series();
  // Looked up ahead of the timed loop, so that any cost of a first lookup stays out of the
  // figures.
  for (const char* zone : kZones) benchmark::DoNotOptimize(schedule::zone_by_name(zone));
  const auto now = at("2026-01-01");
  const auto year_end = at("2027-01-01");
  std::int64_t occurrences = 0;
  for (auto _ : state) {
    for (const auto& s : series) {
      const auto got = schedule::expand_series(s, now, year_end, 400);
      occurrences += static_cast<std::int64_t>(got.size());
      benchmark::DoNotOptimize(got.data());
    }
  }
  state.counters["occurrences/s"] = benchmark::Counter(static_cast<double>(occurrences), benchmark::Counter::kIsRate);
  // The total grows with the iteration count the library picks; divided by it, this is the yield
  // of one pass over all 500 series.
  state.counters["occurrences/run"] =
      benchmark::Counter(static_cast<double>(occurrences) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_ExpandYear)->Unit(benchmark::kMillisecond);

// One conversion per zone and day of the year at a time in the evening.
void BM_LocalToInstant(benchmark::State& state) {
  const auto year = static_cast<std::int32_t>(state.range(0));
  std::vector<const schedule::Zone*> zones;
  for (const char* zone : kZones) zones.push_back(schedule::zone_by_name(zone));
  const std::int64_t first = schedule::days_from_date(schedule::CivilDate{year, 1, 1});
  std::int64_t conversions = 0;
  for (auto _ : state) {
    for (const auto* zone : zones) {
      // Covers the whole of 2026 and 2045, neither a leap year; a leap year passed as Arg would
      // lose December 31.
      for (std::int64_t d = 0; d < 365; ++d) {
        const auto got = schedule::local_to_instant(*zone, schedule::civil_from_days(first + d), {19, 30});
        benchmark::DoNotOptimize(got);
      }
    }
    // 50 zones x 365 days = 18,250 conversions an iteration.
    conversions += static_cast<std::int64_t>(zones.size()) * 365;
  }
  // The inverted rate is time per conversion: 18,250 in 1.825 ms would show as 100 ns.
  state.counters["per conversion"] = benchmark::Counter(static_cast<double>(conversions),
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LocalToInstant)->Arg(2026)->Arg(2045)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
