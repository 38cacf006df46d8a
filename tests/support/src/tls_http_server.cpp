/*
 * Serves HTTPS on loopback from one background thread, one connection at a time: handshake,
 * request head, one handler call, one reply, close. The handler runs on that thread, so state it
 * shares with the test needs its own synchronisation. The destructor stops and joins the thread
 * before it closes the listening socket.
 */
#include "support/tls_http_server.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "support/process.hpp"

namespace support {

struct TlsHttpServer::Ctx {
  SSL_CTX* ctx = nullptr;
  ~Ctx() { SSL_CTX_free(ctx); }
};

namespace {

void load_chain(SSL_CTX* ctx, const std::string& chain, const std::string& key) {
  BIO* bio = BIO_new_mem_buf(chain.data(), static_cast<int>(chain.size()));
  X509* leaf = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  bool ok = leaf != nullptr && SSL_CTX_use_certificate(ctx, leaf) == 1;
  // The context holds its own reference by now, and freeing null does nothing.
  X509_free(leaf);
  while (ok) {
    X509* extra = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (extra == nullptr) break;
    // On success the context owns the extra certificate; only a refused one is freed here.
    if (SSL_CTX_add_extra_chain_cert(ctx, extra) != 1) X509_free(extra);
  }
  // Running out of certificates also leaves an error in OpenSSL's queue, so that expected one is
  // cleared.
  ERR_clear_error();
  BIO_free(bio);
  BIO* kb = BIO_new_mem_buf(key.data(), static_cast<int>(key.size()));
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  // The certificate has to be loaded first, as OpenSSL then refuses a key that does not match it.
  ok = ok && pkey != nullptr && SSL_CTX_use_PrivateKey(ctx, pkey) == 1;
  EVP_PKEY_free(pkey);
  BIO_free(kb);
  if (!ok) throw std::runtime_error("TlsHttpServer: unusable certificate or key");
}

}  // namespace

TlsHttpServer::TlsHttpServer(const std::string& chain, const std::string& key, Handler handler)
    : ctx_(std::make_unique<Ctx>()), handler_(std::move(handler)) {
  ctx_->ctx = SSL_CTX_new(TLS_server_method());
  load_chain(ctx_->ctx, chain, key);
  fd_ = loopback_listener(port_, 16);
  if (fd_ < 0) throw std::runtime_error("TlsHttpServer: no listener");
  // Started last, because run() uses the context, socket and handler at once.
  thread_ = std::thread([this] { run(); });
}

TlsHttpServer::~TlsHttpServer() {
  stop_ = true;
  thread_.join();
  ::close(fd_);
}

void TlsHttpServer::run() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    // The 20 ms limit lets an idle loop notice stop_ soon.
    if (::poll(&p, 1, 20) <= 0) continue;
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) continue;
    SSL* ssl = SSL_new(ctx_->ctx);
    SSL_set_fd(ssl, c);
    if (SSL_accept(ssl) == 1) {
      std::string head;
      char buf[2048];
      // Stops at the blank line ending the head; a request body is not waited for. The size is
      // checked before each read, so the head may pass 65536 by less than one buffer.
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      // Counts completed handshakes, even if the client then sends no full request.
      ++requests_;
      const auto first = head.find(' ');
      // "GET /a HTTP/1.1" has spaces at 3 and 6, giving "/a"; with fewer than two spaces the
      // handler gets an empty path.
      const auto second = first == std::string::npos ? first : head.find(' ', first + 1);
      const std::string path = second == std::string::npos ? "" : head.substr(first + 1, second - first - 1);
      const std::string reply = handler_(path);
      (void)SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
      (void)SSL_shutdown(ssl);
    }
    ERR_clear_error();
    SSL_free(ssl);
    ::close(c);
  }
}

// Each extra header must bring its own line ending, since the blank line follows directly.
std::string http_reply(int status, const std::string& body, const std::string& extra_headers) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + extra_headers + "\r\n" + body;
}

}  // namespace support
