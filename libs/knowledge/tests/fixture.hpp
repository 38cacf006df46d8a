#pragma once
// A knowledge store on a real knowledge.db in a temporary folder, the viewers
// the tests ask as, and SQL helpers that look at the file behind the store.

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/sqlite.hpp"
#include "knowledge/store.hpp"
#include "support/sqlite_probe.hpp"
#include "support/temp_dir.hpp"

namespace knowledge_test {

using knowledge::KnowledgeDoc;
using knowledge::KnowledgeDocInput;
using knowledge::KnowledgeError;
using knowledge::KnowledgeLink;
using knowledge::KnowledgeViewer;

inline constexpr const char* kNow = "2026-03-01T10:00:00Z";
inline constexpr const char* kLater = "2026-03-01T11:00:00Z";

// The author (no rights), a member with operations authority, a leader and a
// plain member.
inline const KnowledgeViewer kAuthor{"acc_author", false, false};
inline const KnowledgeViewer kAuthority{"acc_boss", true, false};
inline const KnowledgeViewer kLeader{"acc_lead", false, true};
inline const KnowledgeViewer kMember{"acc_member", false, false};

inline KnowledgeDocInput input(std::string title = "Docking procedure") {
  KnowledgeDocInput in;
  in.title = std::move(title);
  in.kind = "sop";
  in.summary = "How we dock";
  in.body = "Step one.";
  in.tags = {"ships"};
  in.links = {{"operation", "op_1", "Night raid"}};
  in.visibility = "org";
  return in;
}

using support::column;
using support::exec;
using support::open_db;

// "ok", "not found", or the error's kind and message.
template <class T>
std::string outcome(const knowledge::Result<T>& r) {
  if (r) return "ok";
  return r.error().text();
}

struct StoreFixture : ::testing::Test {
  support::TempDir dir{"qv-knowledge"};
  std::filesystem::path path = dir / "knowledge.db";
  std::shared_ptr<knowledge::KnowledgeStore> store = open_store();

  std::shared_ptr<knowledge::KnowledgeStore> open_store() {
    auto s = knowledge::KnowledgeStore::open(path);
    if (!s) throw std::runtime_error(s.error().text());
    return *s;
  }

  // A document by the author, moved by operations authority to `status`
  // ("superseded": published, then replaced).
  KnowledgeDoc doc_in(const std::string& status, KnowledgeDocInput in = input()) {
    auto made = store->upsert_doc(in, kAuthor, kNow);
    if (!made) throw std::runtime_error(made.error().text());
    if (status == "draft") return *made;
    const std::string first = status == "superseded" ? "published" : status;
    auto moved = store->set_doc_status(made->id, first, kAuthority, kNow);
    if (!moved) throw std::runtime_error(moved.error().text());
    if (status != "superseded") return *moved;
    auto next = store->supersede_doc(made->id, input("Successor"), kAuthority, kNow);
    if (!next) throw std::runtime_error(next.error().text());
    auto old = store->get_doc(made->id, kAuthority);
    if (!old) throw std::runtime_error(old.error().text());
    return *old;
  }

  std::size_t count(const std::string& table) {
    return std::stoul(column(path, "SELECT COUNT(*) FROM " + table).at(0));
  }
};

}  // namespace knowledge_test
