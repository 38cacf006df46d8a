#pragma once
// A debrief store on a real debrief.db in a temporary folder, members to act
// as, and SQL helpers that look at the file behind the store's back.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/sqlite.hpp"
#include "debrief/annotations.hpp"
#include "debrief/store.hpp"
#include "support/sqlite_probe.hpp"
#include "support/temp_dir.hpp"

namespace debrief_test {

namespace sql = common::sqlite;
using debrief::AnnotationInput;
using debrief::AnnotationViewer;
using debrief::DebriefAnnotation;

inline constexpr const char* kOp = "op_1";
inline constexpr const char* kT1 = "2030-05-01T18:00:00Z";
inline constexpr const char* kT2 = "2030-05-01T18:05:00Z";
inline constexpr const char* kT3 = "2030-05-01T18:10:00Z";

// P writes, A is assigned, L leads, Q is anyone else.
inline const AnnotationViewer kP{"acc_p", false};
inline const AnnotationViewer kA{"acc_a", false};
inline const AnnotationViewer kL{"acc_l", true};
inline const AnnotationViewer kQ{"acc_q", false};

using support::open_db;
using support::exec;
using support::column;

// Column 0 of every row as text.

inline AnnotationInput input(std::string kind, std::string title, std::string visibility = "org") {
  AnnotationInput in;
  in.kind = std::move(kind);
  in.title = std::move(title);
  in.visibility = std::move(visibility);
  return in;
}

inline std::vector<std::string> ids_of(const std::vector<DebriefAnnotation>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(a.id);
  return out;
}

struct StoreFixture : ::testing::Test {
  support::TempDir dir{"qv-debrief"};
  std::filesystem::path path = dir / "debrief.db";
  std::shared_ptr<debrief::DebriefStore> store = open_store();

  std::shared_ptr<debrief::DebriefStore> open_store() {
    auto s = debrief::DebriefStore::open(path);
    if (!s) throw std::runtime_error(s.error().text());
    return *s;
  }

  // A write that must succeed.
  DebriefAnnotation put(const AnnotationInput& in, const AnnotationViewer& by, const char* now = kT1,
                        const char* op = kOp) {
    auto written = debrief::upsert_annotation(*store, op, in, by, now);
    EXPECT_TRUE(written) << written.error().text();
    return written ? *written : DebriefAnnotation{};
  }

  std::vector<DebriefAnnotation> list(const AnnotationViewer& viewer, const char* op = kOp) {
    auto listed = debrief::list_annotations(*store, op, viewer);
    EXPECT_TRUE(listed) << listed.error().text();
    return listed ? *listed : std::vector<DebriefAnnotation>{};
  }
};

}  // namespace debrief_test
