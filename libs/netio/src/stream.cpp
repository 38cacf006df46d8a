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

struct Plain final : Stream::Impl {
  explicit Plain(beast::tcp_stream s) : stream(std::move(s)) {}
  beast::tcp_stream stream;

  beast::tcp_stream& tcp() override { return stream; }
  SSL* ssl() override { return nullptr; }
  void read(MutableBuffers b, IoHandler h) override { stream.async_read_some(b, on(tcp(), std::move(h))); }
  void write(ConstBuffers b, IoHandler h) override { stream.async_write_some(b, on(tcp(), std::move(h))); }
  void handshake(asio::ssl::stream_base::handshake_type, DoneHandler h) override {
    asio::post(stream.get_executor(), [h = std::move(h)]() mutable { std::move(h)(error_code{}); });
  }
  void shutdown(DoneHandler h) override {
    error_code ec;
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
    stream.async_shutdown(on(tcp(), [this, role, h = std::move(h)](error_code ec) mutable {
      beast::websocket::async_teardown(role, tcp().socket(),
                                       on(tcp(), [ec, h = std::move(h)](error_code ec2) mutable {
                                         std::move(h)(ec ? ec : ec2);
                                       }));
    }));
  }
};

}  // namespace

Stream::Stream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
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
bool Stream::is_tls() const noexcept { return impl_->ssl() != nullptr; }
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
