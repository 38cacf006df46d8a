#include "support/ws_client.hpp"

#include <stdexcept>

#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "netio/stream.hpp"

namespace support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct WsClient::Impl {
  asio::io_context ioc;
  asio::ssl::context ssl_ctx{asio::ssl::context::tls_client};
  std::optional<websocket::stream<netio::Stream>> ws;
  bool closed = false;
  bool close_without_code = false;

  template <class F>
  auto with(F f) {
    return f(*ws);
  }
};

WsClient::WsClient(const std::string& host, unsigned short port, bool tls, const std::string& target)
    : impl_(std::make_unique<Impl>()) {
  try {
    tcp::resolver resolver(impl_->ioc);
    auto endpoints = resolver.resolve(host, std::to_string(port));
    beast::tcp_stream tcp(impl_->ioc);
    tcp.connect(endpoints);
    if (tls) {
      impl_->ssl_ctx.set_verify_mode(asio::ssl::verify_none);
      auto stream = netio::Stream::tls(std::move(tcp), impl_->ssl_ctx);
      stream.handshake(asio::ssl::stream_base::client);
      impl_->ws.emplace(std::move(stream));
    } else {
      impl_->ws.emplace(netio::Stream::plain(std::move(tcp)));
    }
    impl_->with([&](auto& ws) {
      ws.read_message_max(64 * 1024 * 1024);
      ws.handshake(host, target);
    });
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("websocket connect failed: ") + e.what());
  }
}

WsClient::~WsClient() {
  beast::error_code ec;
  impl_->with([&](auto& ws) { beast::get_lowest_layer(ws).socket().close(ec); });
}

void WsClient::send_text(const std::string& text) {
  impl_->with([&](auto& ws) {
    ws.text(true);
    ws.write(asio::buffer(text));
  });
}

void WsClient::send_binary(const std::string& bytes) {
  impl_->with([&](auto& ws) {
    ws.binary(true);
    ws.write(asio::buffer(bytes));
  });
}

void WsClient::send_ping() {
  impl_->with([&](auto& ws) { ws.ping({}); });
}

std::optional<std::string> WsClient::read_text(std::chrono::milliseconds timeout) {
  if (impl_->closed) return std::nullopt;
  return impl_->with([&](auto& ws) -> std::optional<std::string> {
    for (;;) {
      beast::flat_buffer buffer;
      beast::error_code ec;
      bool done = false;
      ws.async_read(buffer, [&](beast::error_code e, std::size_t) {
        ec = e;
        done = true;
      });
      impl_->ioc.restart();
      impl_->ioc.run_for(timeout);
      if (!done) {
        // Give up on this read: the stream is unusable afterwards.
        beast::get_lowest_layer(ws).socket().close(ec);
        impl_->ioc.restart();
        impl_->ioc.run();
        impl_->closed = true;
        return std::nullopt;
      }
      if (ec) {
        impl_->closed = true;
        impl_->close_without_code = ec == websocket::error::closed && ws.reason().code == websocket::close_code::none;
        return std::nullopt;
      }
      if (ws.got_text()) return beast::buffers_to_string(buffer.data());
    }
  });
}

bool WsClient::closed() const { return impl_->closed; }
bool WsClient::closed_without_code() const { return impl_->close_without_code; }

std::optional<std::array<std::uint8_t, 32>> WsClient::channel_binding() const {
  SSL* ssl = impl_->ws->next_layer().native_handle();
  if (!ssl) return std::nullopt;
  std::array<std::uint8_t, 32> out{};
  static const char label[] = "EXPORTER-quorvane-server-identity";
  if (SSL_export_keying_material(ssl, out.data(), out.size(), label,
                                 sizeof label - 1, nullptr, 0, 0) != 1)
    return std::nullopt;
  return out;
}

}  // namespace support
