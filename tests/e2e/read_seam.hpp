#pragma once
// The server's read seam for end-to-end tests: a server started with env()
// holds each long read that offers it in the middle, its snapshot of the
// file taken, while hold() is in force; it says so on standard error
// ("[store] read paused: <read>") and goes on at release(). A hold never
// outlives its test.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <system_error>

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
  void release() const {
    std::error_code ec;
    std::filesystem::remove(file_, ec);
  }
  // Whether `process` has said, within a minute, that the read is held.
  static bool paused(support::Process& process, const std::string& read) {
    return process.wait_for_output("[store] read paused: " + read, std::chrono::seconds(60));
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
