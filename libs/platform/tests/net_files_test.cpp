/*
 * Checks folder creation, address parsing and TCP connect errors through real system calls, on a
 * temporary folder and the loopback address. Each test stands alone, and failures are compared by
 * the exact error text or kind that callers receive.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/file_protection.hpp"
#include "platform/net.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace platform {
namespace {

TEST(PrivateDirs, OnlyCreatedFoldersAreMadePrivate) {
  support::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  // With this mask an ordinary mkdir of mode 0777 gives 0755, so the 0700 expected below has to
  // come from create_private_dirs. The mask belongs to the whole process, so it is put back before
  // the first assertion can leave the test.
  const auto old_mask = ::umask(022);
  const auto made = create_private_dirs(dir / "a" / "b" / "c");
  ::umask(old_mask);
  ASSERT_TRUE(made) << made.error();
  for (const auto& p : {dir / "a", dir / "a" / "b", dir / "a" / "b" / "c"}) {
    struct stat st{};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  struct stat st{};
  ASSERT_EQ(::stat(dir.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);  // an existing folder is left alone
  EXPECT_TRUE(create_private_dirs(dir / "a"));

  // The temporary stream closes at the end of this statement, so a regular file is in place before
  // a folder is asked for beneath it.
  std::ofstream(dir / "file") << "x";
  const auto under_file = create_private_dirs(dir / "file" / "sub");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error(), "Not a directory");
  EXPECT_TRUE(can_replace_entries(dir.path()));
  EXPECT_FALSE(can_replace_entries(dir / "missing"));
}

TEST(Addresses, NumericForms) {
  EXPECT_TRUE(is_ip_address("192.168.1.20"));
  EXPECT_TRUE(is_ip_address("::1"));
  EXPECT_FALSE(is_ip_address("my-pc.local"));
  EXPECT_FALSE(is_ip_address("192.168.1"));
  EXPECT_EQ(canonical_ip("2001:0db8:0000:0000:0000:0000:0000:0001"), "2001:db8::1");
  EXPECT_EQ(canonical_ip("10.0.0.1"), "10.0.0.1");
  EXPECT_FALSE(canonical_ip("x"));
  // None of the four bytes is zero; a zero byte would cut this literal short when it becomes a
  // string.
  EXPECT_EQ(ip_bytes("1.2.3.4"), std::string("\x01\x02\x03\x04"));
  EXPECT_EQ(route_local_address("127.0.0.1", 80), "127.0.0.1");
  EXPECT_FALSE(route_local_address("not-an-address", 80));
}

TEST(TcpStream, ConnectErrorsByKind) {
  auto s = TcpStream::connect("nocolon", std::chrono::seconds(1));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, ConnectError::Kind::bad_address);
  // Here the colon is present but the port after it is empty.
  s = TcpStream::connect("[::1]:", std::chrono::seconds(1));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, ConnectError::Kind::bad_address);
  // Nothing listens on a port that was free a moment ago.
  const auto port = support::free_port();
  s = TcpStream::connect("127.0.0.1:" + std::to_string(port), std::chrono::seconds(1));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, ConnectError::Kind::connect);
  EXPECT_EQ(s.error().text, "Connection refused");
}

}  // namespace
}  // namespace platform
