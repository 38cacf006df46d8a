#include "netio/stream.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "support/certs.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// A connected pair over loopback: the server side wrapped as the listener
// wraps it, the client side as the test clients do.
struct Pair {
  asio::io_context ioc;
  support::TempDir dir;
  asio::ssl::context server_ctx{asio::ssl::context::tls_server};
  asio::ssl::context client_ctx{asio::ssl::context::tls_client};
  std::optional<netio::Stream> server;
  std::optional<netio::Stream> client;

  explicit Pair(bool tls) {
    tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    beast::tcp_stream c(ioc);
    c.connect(acceptor.local_endpoint());
    beast::tcp_stream s(acceptor.accept());
    if (!tls) {
      server.emplace(netio::Stream::plain(std::move(s)));
      client.emplace(netio::Stream::plain(std::move(c)));
      return;
    }
    auto certs = support::write_self_signed(dir.path(), "server");
    server_ctx.use_certificate_chain_file(certs.cert.string());
    server_ctx.use_private_key_file(certs.key.string(), asio::ssl::context::pem);
    client_ctx.set_verify_mode(asio::ssl::verify_none);
    server.emplace(netio::Stream::tls(std::move(s), server_ctx));
    client.emplace(netio::Stream::tls(std::move(c), client_ctx));
    auto done = server->async_handshake(asio::ssl::stream_base::server, asio::use_future);
    std::thread t([this] { ioc.run(); });
    client->handshake(asio::ssl::stream_base::client);
    t.join();
    ioc.restart();
    done.get();
  }
};

class StreamTest : public testing::TestWithParam<bool> {};

// More buffers than one operation takes: the composed write must still move
// every byte, in order, whichever side writes.
TEST_P(StreamTest, LongBufferSequencesArriveWholeBothWays) {
  Pair p(GetParam());
  EXPECT_EQ(p.server->is_tls(), GetParam());
  EXPECT_EQ(p.server->native_handle() != nullptr, GetParam());

  std::vector<std::string> parts;
  std::string expected;
  for (int i = 0; i < 40; ++i) {
    parts.push_back(std::string(static_cast<std::size_t>(100 + i * 37), static_cast<char>('a' + i % 26)));
    expected += parts.back();
  }
  std::vector<asio::const_buffer> seq;
  for (const auto& s : parts) seq.push_back(asio::buffer(s));

  std::string got(expected.size(), '\0');
  auto read = asio::async_read(*p.server, asio::buffer(got), asio::use_future);
  std::thread t([&] { p.ioc.run(); });
  asio::write(*p.client, seq);  // blocking form
  t.join();
  p.ioc.restart();
  EXPECT_EQ(read.get(), expected.size());
  EXPECT_EQ(got, expected);

  // And back, with the asynchronous write.
  auto wrote = asio::async_write(*p.server, seq, asio::use_future);
  std::thread t2([&] { p.ioc.run(); });
  std::string back(expected.size(), '\0');
  asio::read(*p.client, asio::buffer(back));
  t2.join();
  EXPECT_EQ(wrote.get(), expected.size());
  EXPECT_EQ(back, expected);
}

// Ending the sending side is seen by the peer as the end of the stream.
TEST_P(StreamTest, ShutdownEndsThePeersReading) {
  Pair p(GetParam());
  auto shut = p.server->async_shutdown(asio::use_future);
  std::thread t([&] { p.ioc.run(); });
  char c;
  boost::system::error_code ec;
  p.client->read_some(asio::buffer(&c, 1), ec);
  // A TLS server's close_notify waits for the peer's: close the client.
  p.client->next_layer().socket().close();
  t.join();
  (void)shut;
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) << ec.message();
}

// A deadline set on the TCP stream underneath ends a pending read.
TEST_P(StreamTest, DeadlineOfTheTcpLayerEndsAPendingRead) {
  Pair p(GetParam());
  p.server->next_layer().expires_after(std::chrono::milliseconds(50));
  char c;
  boost::system::error_code ec;
  std::size_t n = 1;
  p.server->async_read_some(asio::buffer(&c, 1), [&](boost::system::error_code e, std::size_t got) {
    ec = e;
    n = got;
  });
  p.ioc.run();
  EXPECT_EQ(ec, beast::error::timeout);
  EXPECT_EQ(n, 0u);
}

// Reads that wait for data once the socket ran empty: every byte arrives in
// order across short and full reads, the peer's close is the end of the
// stream, and a cancelled wait ends its read. TLS keeps the usual reads.
TEST(StreamReadWhenReady, BytesInOrderThenTheEndAndCancelledWaits) {
  Pair tls(true);
  EXPECT_FALSE(tls.server->read_when_ready());

  Pair p(false);
  ASSERT_TRUE(p.server->read_when_ready());
  std::mutex m;
  std::condition_variable cv;
  std::string got;
  std::vector<std::size_t> sizes;
  boost::system::error_code last;
  bool ended = false;
  std::array<char, 16> buf{};
  std::function<void()> next = [&] {
    p.server->async_read_some(asio::buffer(buf), [&](boost::system::error_code ec, std::size_t n) {
      std::lock_guard lock(m);
      got.append(buf.data(), n);
      sizes.push_back(n);
      if (ec) {
        last = ec;
        ended = true;
      } else {
        next();
      }
      cv.notify_all();
    });
  };
  next();
  std::thread t([&] { p.ioc.run(); });
  // Each chunk is written once the one before it was read, so that the read
  // after a short one waits on an empty socket.
  // The last is short, so that the end of the stream comes to a waiting read.
  const std::vector<std::string> chunks{"hello", std::string(40, 'x') + "!", "a", std::string(16, 'y'), "b"};
  std::string sent;
  for (const auto& c : chunks) {
    asio::write(*p.client, asio::buffer(c));
    sent += c;
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return got.size() == sent.size(); });
  }
  p.client->next_layer().socket().close();
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return ended; });
  }
  t.join();
  EXPECT_EQ(got, sent);
  EXPECT_EQ(last, asio::error::eof);
  EXPECT_EQ(std::count(sizes.begin(), sizes.end(), 16u), 3) << "the full reads of the long chunks";

  // A wait for data that never comes ends when the stream is cancelled.
  Pair q(false);
  ASSERT_TRUE(q.server->read_when_ready());
  char c = 0;
  boost::system::error_code first;
  q.server->async_read_some(asio::buffer(&c, 2), [&](boost::system::error_code ec, std::size_t n) {
    first = ec;
    EXPECT_EQ(n, 1u);
    // The socket is now empty: this read waits for data.
    q.server->async_read_some(asio::buffer(&c, 1), [&](boost::system::error_code ec2, std::size_t n2) {
      last = ec2;
      EXPECT_EQ(n2, 0u);
    });
    q.server->next_layer().socket().cancel();
  });
  asio::write(*q.client, asio::buffer("z", 1));
  q.ioc.run();
  EXPECT_FALSE(first);
  EXPECT_EQ(last, asio::error::operation_aborted);
}

// Bytes that come in while no read is pending, and whose arrival the reactor
// has already taken in, are there for the wait that starts after them.
TEST(StreamReadWhenReady, BytesThatCameWhileNoReadWaitedAreRead) {
  Pair p(false);
  ASSERT_TRUE(p.server->read_when_ready());
  std::array<char, 16> buf{};
  std::size_t first = 0;
  p.server->async_read_some(asio::buffer(buf), [&](boost::system::error_code, std::size_t n) { first = n; });
  asio::write(*p.client, asio::buffer("ab", 2));
  p.ioc.run();
  ASSERT_EQ(first, 2u);  // a short read: the next one waits for data

  asio::write(*p.client, asio::buffer("cd", 2));
  auto guard = asio::make_work_guard(p.ioc);
  while (p.server->next_layer().socket().available() < 2) std::this_thread::yield();
  p.ioc.restart();
  p.ioc.poll();  // the reactor sees the bytes come in, with no read to give them to
  std::string got;
  boost::system::error_code ec;
  p.server->async_read_some(asio::buffer(buf), [&](boost::system::error_code e, std::size_t n) {
    ec = e;
    got.assign(buf.data(), n);
  });
  guard.reset();
  p.ioc.run_for(std::chrono::seconds(30));  // returns once the read is done
  EXPECT_FALSE(ec);
  EXPECT_EQ(got, "cd");
}

INSTANTIATE_TEST_SUITE_P(Transports, StreamTest, testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

}  // namespace
