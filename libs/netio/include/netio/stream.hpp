#pragma once
// One byte stream type for plain TCP and TLS connections. Everything above it
// (HTTP, WebSocket, the voice relay, the test clients) is written and compiled
// once for this type; the two transports are instantiated only in stream.cpp.
//
// Deadlines belong to the TCP stream underneath (`next_layer()`), which is
// also what `beast::get_lowest_layer` finds. A TLS stream is handed over with
// its handshake still to do or already done; the channel binding is read from
// `native_handle()` after it.

#include <array>
#include <cstddef>
#include <memory>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>

typedef struct ssl_st SSL;

namespace boost::asio::ssl {
class context;
}

namespace netio {

namespace asio = boost::asio;
namespace beast = boost::beast;
using error_code = boost::system::error_code;

// At most this many buffers of a sequence go into one write; the operation
// then reports what it moved and the caller's loop goes on.
inline constexpr std::size_t kMaxBuffers = 64;
// Reads take fewer: a read fills one buffer, or the two halves of a ring
// buffer's free space, and its list is held for as long as the read waits
// (an idle connection's whole life).
inline constexpr std::size_t kMaxReadBuffers = 2;

template <class Buffer, std::size_t N>
struct BufferList {
  std::array<Buffer, N> items{};
  std::size_t count = 0;
  const Buffer* begin() const { return items.data(); }
  const Buffer* end() const { return items.data() + count; }
};

using MutableBuffers = BufferList<asio::mutable_buffer, kMaxReadBuffers>;
using ConstBuffers = BufferList<asio::const_buffer, kMaxBuffers>;

template <class List, class Sequence>
List buffer_list(const Sequence& seq) {
  List out;
  for (auto it = asio::buffer_sequence_begin(seq); it != asio::buffer_sequence_end(seq); ++it) {
    typename decltype(out.items)::value_type b(*it);
    if (b.size() == 0) continue;
    if (out.count == out.items.size()) break;
    out.items[out.count++] = b;
  }
  return out;
}

using IoHandler = asio::any_completion_handler<void(error_code, std::size_t)>;
using DoneHandler = asio::any_completion_handler<void(error_code)>;

class Stream {
 public:
  using executor_type = asio::any_io_executor;

  // A plain TCP connection.
  static Stream plain(beast::tcp_stream tcp);
  // A TLS connection over `tcp`; the handshake is still to do.
  static Stream tls(beast::tcp_stream tcp, asio::ssl::context& ctx);

  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;
  ~Stream();

  executor_type get_executor() noexcept;
  // The TCP stream underneath, with its deadline.
  beast::tcp_stream& next_layer() noexcept;
  const beast::tcp_stream& next_layer() const noexcept;
  bool is_tls() const noexcept;
  // On plain TCP, from now on: after a read that left the socket empty, the
  // next read waits for data before it reads, rather than trying first a read
  // that would find nothing. For connections that mostly wait. The socket is
  // made non-blocking; the TCP stream's deadline no longer covers such a
  // wait. False (and nothing changes) on TLS, or when the socket refused.
  bool read_when_ready();
  // The TLS connection, or null on plain TCP.
  SSL* native_handle() noexcept;

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, MutableBuffers b) { do_read(b, IoHandler(std::move(handler))); }, token,
        buffer_list<MutableBuffers>(buffers));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, ConstBuffers b) { do_write(b, IoHandler(std::move(handler))); }, token,
        buffer_list<ConstBuffers>(buffers));
  }

  // TLS handshake; completes at once on plain TCP.
  template <class Token>
  auto async_handshake(asio::ssl::stream_base::handshake_type type, Token&& token) {
    return asio::async_initiate<Token, void(error_code)>(
        [this, type](auto handler) { do_handshake(type, DoneHandler(std::move(handler))); }, token);
  }

  // Ends this side's sending: TLS close_notify (and the peer's, when it
  // answers), or a TCP half-close.
  template <class Token>
  auto async_shutdown(Token&& token) {
    return asio::async_initiate<Token, void(error_code)>(
        [this](auto handler) { do_shutdown(DoneHandler(std::move(handler))); }, token);
  }

  // Blocking forms, for the test clients.
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, error_code& ec) {
    return sync_read(buffer_list<MutableBuffers>(buffers), ec);
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    error_code ec;
    auto n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, error_code& ec) {
    return sync_write(buffer_list<ConstBuffers>(buffers), ec);
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    error_code ec;
    auto n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  void handshake(asio::ssl::stream_base::handshake_type type, error_code& ec);
  void handshake(asio::ssl::stream_base::handshake_type type);

  // The WebSocket closing handshake's end of the transport.
  void teardown(beast::role_type role, error_code& ec);
  void async_teardown(beast::role_type role, DoneHandler handler);

  struct Impl;

 private:
  explicit Stream(std::unique_ptr<Impl> impl);
  void do_read(MutableBuffers b, IoHandler h);
  void do_write(ConstBuffers b, IoHandler h);
  void do_handshake(asio::ssl::stream_base::handshake_type type, DoneHandler h);
  void do_shutdown(DoneHandler h);
  std::size_t sync_read(MutableBuffers b, error_code& ec);
  std::size_t sync_write(ConstBuffers b, error_code& ec);

  std::unique_ptr<Impl> impl_;
};

// Found by the WebSocket stream when it closes a connection over Stream.
inline void teardown(beast::role_type role, Stream& stream, error_code& ec) { stream.teardown(role, ec); }

template <class Handler>
void async_teardown(beast::role_type role, Stream& stream, Handler&& handler) {
  stream.async_teardown(role, DoneHandler(std::forward<Handler>(handler)));
}

}  // namespace netio
