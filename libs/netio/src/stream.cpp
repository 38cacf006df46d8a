/*
 * Implements the transport behind the type-erased stream: each public call goes through one owned
 * heap object with virtual methods, with one variant for plain TCP and one for TLS. Asynchronous
 * completions are bound to or posted on the TCP stream's executor. The plain variant also carries
 * state from one read to the next, which decides whether the next read first waits for readiness;
 * the TLS variant leaves its reads to the TLS stream. That state has no lock, so reads must not
 * overlap.
 */
#include "netio/stream.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace netio {

struct Stream::Impl {
  virtual ~Impl() = default;
  virtual beast::tcp_stream& tcp() = 0;
  virtual SSL* ssl() = 0;
  virtual void read(MutableBuffers b, IoHandler h) = 0;
  virtual void write(ConstBuffers b, IoHandler h) = 0;
  virtual void handshake(asio::ssl::stream_base::handshake_type type, DoneHandler h) = 0;
  virtual void shutdown(DoneHandler h) = 0;
  virtual std::size_t sync_read(MutableBuffers b, error_code& ec) = 0;
  virtual std::size_t sync_write(ConstBuffers b, error_code& ec) = 0;
  virtual void sync_handshake(asio::ssl::stream_base::handshake_type type, error_code& ec) = 0;
  virtual void teardown(beast::role_type role, error_code& ec) = 0;
  virtual void async_teardown(beast::role_type role, DoneHandler h) = 0;
  // The default is a refusal that changes nothing. The TLS variant inherits it, since its reads go
  // through the TLS layer and not straight to the socket.
  virtual bool read_when_ready() { return false; }
};

namespace {

// The erased handler's own associated executor cannot be required to be
// non-blocking, which the operations below need when they complete at once:
// bind it to the stream's executor, on which every operation of a connection
// runs anyway.
template <class Handler>
auto on(beast::tcp_stream& s, Handler h) {
  return asio::bind_executor(s.get_executor(), std::move(h));
}

// Total room across the listed buffers, which a finished read compares with its byte count: two
// halves of 10 and 6 bytes give 16.
std::size_t capacity(const MutableBuffers& b) {
  std::size_t n = 0;
  for (const auto& item : b) n += item.size();
  return n;
}

// Completion lambdas here capture `this`, so the object must stay alive until its pending reads
// have completed. Moving the owning Stream is harmless to them, because only the pointer to this
// object moves.
struct Plain final : Stream::Impl {
  explicit Plain(beast::tcp_stream s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
  // Set only once the socket has accepted non-blocking mode, which the direct read after a wait
  // relies on.
  bool wait_when_empty = false;
  // The last read took less than it had room for: the socket is most likely empty.
  bool empty = false;

  beast::tcp_stream& tcp() override { return stream; }
  SSL* ssl() override { return nullptr; }
  bool read_when_ready() override {
    error_code ec;
    // Without this, a wakeup with no data behind it would leave the synchronous read in
    // read_once_ready blocking the executor's thread. Blocking-form calls on this stream are
    // affected too: they report would_block when the socket isn't ready.
    stream.socket().non_blocking(true, ec);
    wait_when_empty = !ec;
    return wait_when_empty;
  }
  void read(MutableBuffers b, IoHandler h) override {
    if (!wait_when_empty) {
      stream.async_read_some(b, on(tcp(), std::move(h)));
    } else if (empty) {
      read_once_ready(b, std::move(h));
    } else {
      stream.async_read_some(
          b, on(tcp(), [this, room = capacity(b), h = std::move(h)](error_code ec, std::size_t n) mutable {
            // Updated before the handler runs, because the handler may start the next read itself
            // and that read consults the flag. With 16 bytes of room, a read of 5 sets it; a read
            // of 16 leaves it false, as more may be queued.
            empty = !ec && n < room;
            std::move(h)(ec, n);
          }));
    }
  }
  // One read when the socket has data, instead of one that finds it empty
  // and the one after the wait.
  void read_once_ready(MutableBuffers b, IoHandler h) {
    // This waits on the socket itself, so cancelling the socket ends it with operation_aborted and
    // the handler gets 0 bytes.
    stream.socket().async_wait(asio::socket_base::wait_read,
                               on(tcp(), [this, b, h = std::move(h)](error_code ec) mutable {
                                 if (ec) {
                                   empty = false;
                                   std::move(h)(ec, 0);
                                   return;
                                 }
                                 // An end of stream also makes the socket readable; this read then
                                 // yields eof, which goes to the handler like any other result.
                                 const std::size_t n = stream.socket().read_some(b, ec);
                                 if (ec == asio::error::would_block || ec == asio::error::try_again) {
                                   // Woken for nothing: the usual read, which waits on its own.
                                   empty = false;
                                   // Clearing the flag first sends this call to the ordinary
                                   // asynchronous read; left set, it would come straight back to
                                   // another wait.
                                   read(b, std::move(h));
                                   return;
                                 }
                                 empty = !ec && n < capacity(b);
                                 std::move(h)(ec, n);
                               }));
  }
  void write(ConstBuffers b, IoHandler h) override { stream.async_write_some(b, on(tcp(), std::move(h))); }
  void handshake(asio::ssl::stream_base::handshake_type, DoneHandler h) override {
    // Posted so that the handler never runs inside the call that started the operation.
    asio::post(stream.get_executor(), [h = std::move(h)]() mutable { std::move(h)(error_code{}); });
  }
  void shutdown(DoneHandler h) override {
    error_code ec;
    // The half-close happens right here, before the call returns; only its result is delivered
    // later.
    stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    asio::post(stream.get_executor(), [h = std::move(h), ec]() mutable { std::move(h)(ec); });
  }
  std::size_t sync_read(MutableBuffers b, error_code& ec) override { return stream.socket().read_some(b, ec); }
  std::size_t sync_write(ConstBuffers b, error_code& ec) override { return stream.socket().write_some(b, ec); }
  void sync_handshake(asio::ssl::stream_base::handshake_type, error_code& ec) override { ec = {}; }
  void teardown(beast::role_type role, error_code& ec) override {
    beast::websocket::teardown(role, stream.socket(), ec);
  }
  void async_teardown(beast::role_type role, DoneHandler h) override {
    beast::websocket::async_teardown(role, stream.socket(), on(tcp(), std::move(h)));
  }
};

struct Tls final : Stream::Impl {
  Tls(beast::tcp_stream s, asio::ssl::context& ctx) : stream(std::move(s), ctx) {}
  beast::ssl_stream<beast::tcp_stream> stream;

  beast::tcp_stream& tcp() override { return stream.next_layer(); }
  SSL* ssl() override { return stream.native_handle(); }
  void read(MutableBuffers b, IoHandler h) override { stream.async_read_some(b, on(tcp(), std::move(h))); }
  void write(ConstBuffers b, IoHandler h) override { stream.async_write_some(b, on(tcp(), std::move(h))); }
  void handshake(asio::ssl::stream_base::handshake_type type, DoneHandler h) override {
    stream.async_handshake(type, on(tcp(), std::move(h)));
  }
  void shutdown(DoneHandler h) override { stream.async_shutdown(on(tcp(), std::move(h))); }
  std::size_t sync_read(MutableBuffers b, error_code& ec) override { return stream.read_some(b, ec); }
  std::size_t sync_write(ConstBuffers b, error_code& ec) override { return stream.write_some(b, ec); }
  void sync_handshake(asio::ssl::stream_base::handshake_type type, error_code& ec) override {
    stream.handshake(type, ec);
  }
  void teardown(beast::role_type role, error_code& ec) override { beast::teardown(role, stream, ec); }
  // What Beast's own teardown of a TLS stream does (the TLS close, then the
  // TCP teardown), written out: that one reaches into the stream's private
  // part, which only some compilers let it do.
  void async_teardown(beast::role_type role, DoneHandler h) override {
    // The TCP teardown starts whatever the TLS close returned, so a failed close still gets the
    // socket torn down.
    stream.async_shutdown(on(tcp(), [this, role, h = std::move(h)](error_code ec) mutable {
      beast::websocket::async_teardown(role, tcp().socket(),
                                       on(tcp(), [ec, h = std::move(h)](error_code ec2) mutable {
                                         // The earlier error wins: if the TLS close fails and the
                                         // TCP teardown succeeds, the handler sees the TLS error;
                                         // the TCP result shows only when the TLS close succeeded.
                                         std::move(h)(ec ? ec : ec2);
                                       }));
    }));
  }
};

}  // namespace

Stream::Stream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defined here because destroying the owned pointer needs the
// complete Impl. A moved-from Stream holds null, and its methods dereference that pointer
// unchecked, so it may only be assigned to or destroyed.
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;
Stream::~Stream() = default;

Stream Stream::plain(beast::tcp_stream tcp) { return Stream(std::make_unique<Plain>(std::move(tcp))); }
Stream Stream::tls(beast::tcp_stream tcp, asio::ssl::context& ctx) {
  return Stream(std::make_unique<Tls>(std::move(tcp), ctx));
}

Stream::executor_type Stream::get_executor() noexcept { return impl_->tcp().get_executor(); }
beast::tcp_stream& Stream::next_layer() noexcept { return impl_->tcp(); }
const beast::tcp_stream& Stream::next_layer() const noexcept { return impl_->tcp(); }
// The presence of an SSL handle is what tells the two transports apart; it exists from
// construction, before any handshake.
bool Stream::is_tls() const noexcept { return impl_->ssl() != nullptr; }
bool Stream::read_when_ready() { return impl_->read_when_ready(); }
SSL* Stream::native_handle() noexcept { return impl_->ssl(); }

void Stream::do_read(MutableBuffers b, IoHandler h) { impl_->read(b, std::move(h)); }
void Stream::do_write(ConstBuffers b, IoHandler h) { impl_->write(b, std::move(h)); }
void Stream::do_handshake(asio::ssl::stream_base::handshake_type type, DoneHandler h) {
  impl_->handshake(type, std::move(h));
}
void Stream::do_shutdown(DoneHandler h) { impl_->shutdown(std::move(h)); }
std::size_t Stream::sync_read(MutableBuffers b, error_code& ec) { return impl_->sync_read(b, ec); }
std::size_t Stream::sync_write(ConstBuffers b, error_code& ec) { return impl_->sync_write(b, ec); }

void Stream::handshake(asio::ssl::stream_base::handshake_type type, error_code& ec) {
  impl_->sync_handshake(type, ec);
}
void Stream::handshake(asio::ssl::stream_base::handshake_type type) {
  error_code ec;
  handshake(type, ec);
  if (ec) throw boost::system::system_error(ec);
}

void Stream::teardown(beast::role_type role, error_code& ec) { impl_->teardown(role, ec); }
void Stream::async_teardown(beast::role_type role, DoneHandler handler) {
  impl_->async_teardown(role, std::move(handler));
}

}  // namespace netio
