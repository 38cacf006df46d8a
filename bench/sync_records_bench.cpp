// Raw provider records of one sync response on a real catalog.db: one
// 5,000-record response kept in one transaction on the run's connection
// (fresh, then the same response again, deduplicated), against the same
// records each kept on a connection and commit of its own.
//
//   sync_records_bench [records=5000]

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "catalog/store.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Taken from the steady clock, so a change of the system time during a run cannot bend a figure.
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A commodity-sized UEX record.
std::vector<catalog::RawRecord> response(std::size_t n, const std::string& tag) {
  std::vector<catalog::RawRecord> out;
  out.reserve(n);
  for (std::size_t i = 1; i <= n; ++i) {
    // For i = 1 and tag "a" the payload has code C1, price_buy 1001.5, price_sell 1201 and tag
    // "a". Only the tag differs between two responses of the same size, so response(n, "b")
    // repeats the external ids of response(n, "a") with other payload bytes.
    std::string payload = R"({"code":"C)" + std::to_string(i) + R"(","id":)" + std::to_string(i) +
                          R"(,"is_buyable":1,"is_sellable":1,"kind":"Metal","name":"Commodity )" + std::to_string(i) +
                          R"(","price_buy":)" + std::to_string(1000 + i) + R"(.5,"price_sell":)" +
                          std::to_string(1200 + i) + R"(,"slug":"commodity-)" + std::to_string(i) + R"(","tag":")" +
                          tag + R"(","weight_scu":1})";
    out.push_back({"commodity", "commodities:" + std::to_string(i), std::move(payload)});
  }
  return out;
}

void report(const char* what, std::size_t n, double secs) {
  std::printf("%-46s %8zu records %9.3f s %12.0f records/s\n", what, n, secs, static_cast<double>(n) / secs);
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number parses as 0, and every response is then empty.
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 5000;
  // The process id keeps the databases of two runs at the same time apart.
  const fs::path dir = fs::temp_directory_path() / ("qv-sync-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto store = catalog::CatalogStore::open(dir / "catalog.db");
  if (!store) {
    std::fprintf(stderr, "open failed: %s\n", store.error().text().c_str());
    return 1;
  }
  // Opened before the clock starts, so the batch figures leave out the cost of connecting.
  auto db = store->connect();
  if (!db) return 1;

  const auto first = response(n, "a");
  auto t = Clock::now();
  auto kept = store->store_provider_records(*db, "uex", "4.0.2", "2026-01-01T00:00:00Z", "sync_a", first);
  report("one transaction per response, fresh", n, seconds_since(t));
  if (!kept) return 1;

  t = Clock::now();
  // The very same records again; only the sync id differs from the call above.
  kept = store->store_provider_records(*db, "uex", "4.0.2", "2026-01-01T00:00:00Z", "sync_b", first);
  report("one transaction per response, deduplicated", n, seconds_since(t));

  const auto second = response(n, "b");
  t = Clock::now();
  // This call takes no connection, unlike the batch call. The records carry tag "b", so their
  // payloads do not match those already stored under "a".
  for (const auto& r : second)
    if (!store->store_provider_record("uex", r.kind, r.externalId, "4.0.2", r.payload, "2026-01-01T00:00:00Z",
                                      "sync_c"))
      return 1;
  report("a connection and commit per record, fresh", n, seconds_since(t));

  db->close();
  fs::remove_all(dir);
  return 0;
}
