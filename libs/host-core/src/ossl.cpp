/*
 * Wraps two OpenSSL jobs: turning the thread's error queue into one message, and cutting a PEM
 * text into labelled DER blocks.
 */
#include "ossl.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

namespace host_core::detail {

std::string openssl_error(std::string_view fallback) {
  unsigned long last = 0;
  while (const unsigned long e = ERR_get_error()) last = e;
  if (last == 0) return std::string(fallback);
  const char* reason = ERR_reason_error_string(last);
  if (reason != nullptr) return reason;
  char buf[256];
  ERR_error_string_n(last, buf, sizeof buf);
  return buf;
}

std::expected<std::vector<PemBlock>, std::string> read_pem_blocks(std::string_view text) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
  if (!bio) return std::unexpected(std::string("out of memory"));
  std::vector<PemBlock> blocks;
  // Errors left by earlier calls are dropped, so the check below sees only what this read queued.
  ERR_clear_error();
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      const unsigned long e = ERR_peek_last_error();
      // No further start line is the normal end of the text; input without a block therefore gives
      // an empty vector, not an error.
      if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        return blocks;
      }
      return std::unexpected(openssl_error("malformed PEM block"));
    }
    PemBlock b{name, std::vector<std::uint8_t>(data, data + len)};
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    blocks.push_back(std::move(b));
  }
}

}  // namespace host_core::detail
