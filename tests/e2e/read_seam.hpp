#pragma once
// The server's read seam for end-to-end tests: a server started with env()
// holds each long read that offers it in the middle, its snapshot of the
// file taken, while hold() is in force; it says so on standard error
// ("[store] read paused: <read> #<n>", numbered in the order they came) and
// goes on at release(), or at let_go(n) for the reads up to n. A hold never
// outlives its test.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "managers.hpp"
#include "support/process.hpp"
#include "support/server.hpp"
#include "support/temp_dir.hpp"

namespace e2e {

class ReadSeam {
 public:
  ReadSeam() = default;
  ~ReadSeam() { release(); }
  ReadSeam(const ReadSeam&) = delete;
  ReadSeam& operator=(const ReadSeam&) = delete;

  // The server's settings, with `more` beside the seam's.
  support::TestServer::Env env(support::TestServer::Env more = {}) const {
    more["QUORVANE_TEST_READ_PAUSE"] = file_.string();
    return more;
  }
  const std::filesystem::path& file() const { return file_; }
  bool held() const { return std::filesystem::exists(file_); }
  void hold() const { std::ofstream(file_) << "hold"; }
  // Holds only the reads named `read`; the others go on.
  void hold_only(const std::string& read) const { std::ofstream(file_) << "hold " << read; }
  void release() const {
    std::error_code ec;
    std::filesystem::remove(file_, ec);
  }
  // The held reads numbered up to `through` go on; later ones are held.
  void let_go(std::uint64_t through) const { std::ofstream(file_) << through; }
  // Whether `process` has said, within a minute, that the read is held.
  static bool paused(support::Process& process, const std::string& read) {
    return process.wait_for_output("[store] read paused: " + read, std::chrono::seconds(60));
  }
  // The number of the first read named `read` held after number `after`,
  // once `process` has said so (within `within`; 0 when it has not).
  static std::uint64_t paused_after(support::Process& process, const std::string& read, std::uint64_t after,
                                    std::chrono::seconds within = std::chrono::seconds(60)) {
    const std::string prefix = "[store] read paused: " + read + " #";
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
      const std::string err = process.err();
      for (auto at = err.find(prefix); at != std::string::npos; at = err.find(prefix, at + 1)) {
        const std::uint64_t n = std::strtoull(err.c_str() + at + prefix.size(), nullptr, 10);
        if (n > after) return n;
      }
      if (std::chrono::steady_clock::now() >= deadline) return 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  support::TempDir dir_{"qv-read-seam"};
  std::filesystem::path file_ = dir_.path() / "pause";
};

// A server started with the seam and an admin plane. The hold ends with the
// test, and the server's standard error is printed when the test failed.
template <class Base = ::testing::Test>
class HeldReadTest : public Base {
 protected:
  void TearDown() override {
    seam_.release();
    if (this->HasFailure()) std::cerr << "server stderr:\n" << server_.process().err();
  }

  // A member holding manageOperations (one "Ops" role for them all).
  support::TestServer::Account manager(const std::string& name) { return register_manager(server_, name, role_); }

  ReadSeam seam_;
  support::TestServer server_{seam_.env(), /*with_admin=*/true};
  std::string role_;
};

}  // namespace e2e
