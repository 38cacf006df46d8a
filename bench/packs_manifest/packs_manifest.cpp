// The manifest gate on the largest pack it takes: a manifest of 400 objects
// (60 qualifications, 20 operations with their units, room templates and
// requirements, 30 knowledge documents, 20 tracks, 10 rules) whose document
// bodies fill it to just under the 512 KB cap. Milliseconds and MB/s of
// reading it, of validating it (size, reading and every check), and
// milliseconds of its integrity digest: median and 95th percentile.
//
//   packs_manifest [RUNS]    RUNS per measurement, 1 to 2,000 (default 100)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "packs/manifest.hpp"
#include "packs/validate.hpp"

namespace {

// Leaves 64 bytes below the cap. The filling in make_manifest rounds down, so the text ends at
// this size or a little under it.
constexpr std::size_t kTargetBytes = packs::kMaxManifestBytes - 64;

packs::PackOperation make_operation(int n) {
  packs::PackOperation op;
  op.name = fmt::format("Operation {:02}", n);
  op.kind = "mining";
  op.description = "Escorted mining run through the belt, with a relay picket and a recovery team.";
  op.auto_join = "prompt";
  op.units.push_back({"Command", "command", "", "Lead element"});
  // Wings 1, 3 and 5 are of kind "wing", 2 and 4 of kind "mining", and all name the command unit
  // above as their parent.
  for (int u = 1; u < 6; ++u)
    op.units.push_back({fmt::format("Wing {}", u), u % 2 ? "wing" : "mining", "Command", "Rotation A/B"});
  op.room_templates.push_back({"Command net", "leaders", "voice", "leaders", "Command", "staging", "keep", "connect", ""});
  op.room_templates.push_back({"Ops chat", "operations", "text", "all", "", "published", "delete", "", "Briefing links"});
  // The first requirement is for leaders and names no unit; the other two are for members of Wing
  // 1 and Wing 2. The minimum rises from 1 to 3. Operation 19 asks for qualifications 19, 20 and
  // 21, all within the 60 that exist.
  for (int r = 0; r < 3; ++r)
    op.requirements.push_back({r == 0 ? "" : fmt::format("Wing {}", r), r == 0 ? "leader" : "member", "",
                               fmt::format("Qualification {:02}", (n + r) % 60), r + 1});
  op.logistics_requirements.push_back({"Hydrogen fuel", "fuel", 1200.5, "high", ""});
  op.logistics_requirements.push_back({"Med packs", "medical", 40, "normal", "Stage at the relay"});
  return op;
}

// The counts add up to 400: an operation is 1 + 6 units + 2 rooms + 3 requirements + 2 logistics
// requirements = 14, so 20 make 280, and 60 qualifications, 30 documents, 20 tracks and 10 rules
// bring the rest.
packs::PackManifest make_manifest() {
  packs::PackManifest m;
  m.schema = "quorvane.pack/1";
  m.id = "bench-pack";
  m.name = "Benchmark pack";
  m.version = "3.14.0";
  m.publisher = {"Bench Wing", "https://example.org/bench", "ops@example.org"};
  m.description = "The largest pack the gate takes.";
  m.capabilities = {"manageOperations"};
  for (int q = 0; q < 60; ++q)
    m.contents.qualifications.push_back({fmt::format("Qualification {:02}", q), "flight", "Checked yearly."});
  for (int o = 0; o < 20; ++o) m.contents.operations.push_back(make_operation(o));
  for (int k = 0; k < 30; ++k)
    m.contents.knowledge.push_back({fmt::format("Procedure {:02}", k), k % 2 ? "sop" : "checklist",
                                    "Summary of the procedure.", "", {"ops", "safety"}, k % 3 == 0, "org"});
  for (int t = 0; t < 20; ++t) {
    packs::PackTrack track;
    track.name = fmt::format("Track {:02}", t);
    track.description = "From first flight to wing lead.";
    track.awards = fmt::format("Qualification {:02}", t);
    // The next qualification along, so that no track requires the one it awards: track 19 awards
    // 19 and requires 20.
    track.prerequisites = {fmt::format("Qualification {:02}", (t + 1) % 60)};
    track.validity_days = 365;
    // The last of the five steps is the evaluation and the only one with the closing flag set.
    for (int s = 0; s < 5; ++s)
      track.steps.push_back({fmt::format("s{}", s), fmt::format("Step {}", s), s == 4 ? "evaluation" : "event",
                             "Fly it with an instructor.", s == 4});
    m.contents.tracks.push_back(std::move(track));
  }
  for (int a = 0; a < 10; ++a) {
    packs::PackAutomation rule;
    rule.name = fmt::format("Rule {:02}", a);
    rule.definition.schema = "quorvane.rule/1";
    rule.definition.trigger = "operationStatus";
    rule.definition.conditions.push_back({"status", "eq", "live"});
    rule.definition.actions.push_back({"notifyRole", "manageOperations", {}, "Operation is live", "", 0, false});
    m.contents.automation.push_back(std::move(rule));
  }
  // Fill the document bodies (text with line breaks, quotes and non-ASCII
  // characters, so escapes are read and written) up to the target size.
  const std::string line = "Check the \"relay\" beacon \u2013 then report \u00e9tat to command.\n";
  // The size with all document bodies still empty, taken from the real writer so that no overhead
  // has to be estimated.
  const std::size_t base = packs::write_manifest_json(m).size();
  // Counts the dash and the accented letter at their UTF-8 length, which holds while the writer
  // puts them out unescaped. The line is 59 bytes, 62 when written.
  const std::size_t escaped_line = line.size() + 3;  // two quotes and the line feed gain a backslash each
  // Rounds down: 100,000 free bytes take 1,612 lines and leave 56 unused.
  std::size_t lines = (kTargetBytes - base) / escaped_line;
  // Deals the lines out in turn, so the bodies differ by one line at most: 1,612 lines over 30
  // documents give 53 each and one more to the first 22.
  for (std::size_t i = 0; lines > 0; i = (i + 1) % m.contents.knowledge.size(), --lines)
    m.contents.knowledge[i].body += line;
  return m;
}

struct Figures {
  double median = 0;
  double p95 = 0;
};

// Needs at least one run, which main makes sure of. What body computes isn't passed back, so each
// body adds to a sum of its own.
Figures measure(int runs, const std::function<void()>& body) {
  std::vector<double> ms;
  ms.reserve(static_cast<std::size_t>(runs));
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    body();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  // With 100 sorted runs these are positions 50 and 95, counted from 0; with a single run both are
  // that run.
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 95 / 100)]};
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 100;
  // Text that isn't a number becomes 0 in atoi and ends here as well.
  if (runs < 1 || runs > 2000) {
    std::fprintf(stderr, "usage: packs_manifest [RUNS 1-2000]\n");
    return 2;
  }
  const packs::PackManifest manifest = make_manifest();
  const std::string text = packs::write_manifest_json(manifest);
  const std::size_t objects = packs::count_objects(manifest.contents);
  // Checked once before any timing, since a refused manifest could stop the validation early and
  // give figures for only part of the work.
  auto checked = packs::validate_manifest(text);
  if (!checked) {
    std::fprintf(stderr, "the bench manifest does not validate: %s\n", checked.error().text().c_str());
    return 1;
  }
  const double mb = static_cast<double>(text.size()) / (1024.0 * 1024.0);
  fmt::print("manifest: {} bytes, {} objects, {} runs each\n", text.size(), objects, runs);

  // Collects something from every result, so that the compiler can't drop the work as unused; the
  // exit code depends on it too.
  std::size_t sink = 0;
  const auto read = measure(runs, [&] {
    auto m = packs::read_manifest_json(text);
    sink += m ? m->contents.knowledge.size() : 0;
  });
  // Includes the reading, so the difference from the figure above is roughly the cost of the
  // checks.
  const auto validate = measure(runs, [&] {
    auto m = packs::validate_manifest(text);
    sink += m ? m->contents.tracks.size() : 0;
  });
  // Works on the contents in memory and not on the text, which is why it is reported without MB/s.
  const auto digest = measure(runs, [&] { sink += packs::contents_integrity(manifest.contents).size(); });

  fmt::print("read      median {:8.3f} ms ({:7.1f} MB/s)  p95 {:8.3f} ms\n", read.median, mb / (read.median / 1000.0),
             read.p95);
  fmt::print("validate  median {:8.3f} ms ({:7.1f} MB/s)  p95 {:8.3f} ms\n", validate.median,
             mb / (validate.median / 1000.0), validate.p95);
  fmt::print("digest    median {:8.3f} ms                 p95 {:8.3f} ms\n", digest.median, digest.p95);
  return sink == 0 ? 1 : 0;
}
