/*
 * Fills a buffer with random bytes from getrandom and, when that is refused, takes the rest from
 * /dev/urandom. An error comes back only when both fail, and it names both reasons; the buffer may
 * then be partly filled.
 */
#include "platform/random.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

// Both sources' words, as one reason.
std::unexpected<std::string> no_source(int refused, const std::string& urandom) {
  return std::unexpected("no random bytes could be had from the system (getrandom: " +
                         std::string(std::strerror(refused)) + "; /dev/urandom: " + urandom + ")");
}

std::expected<void, std::string> from_urandom(unsigned char* out, std::size_t n, int refused) {
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return no_source(refused, std::strerror(errno));
  for (std::size_t got = 0; got < n;) {
    const ssize_t r = ::read(fd, out + got, n - got);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
    } else if (r == 0 || errno != EINTR) {
      // End of file counts as failure, or the loop would never end. The reason is copied before
      // close can change errno.
      const std::string why = r == 0 ? "it gave no bytes" : std::strerror(errno);
      ::close(fd);
      return no_source(refused, why);
    }
  }
  ::close(fd);
  return {};
}

}  // namespace

std::expected<void, std::string> random_bytes(unsigned char* out, std::size_t n) {
  for (std::size_t got = 0; got < n;) {
    const ssize_t r = ::getrandom(out + got, n - got, 0);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
    } else if (r < 0 && errno != EINTR) {
      // Bytes already received are kept: with 20 of 32 filled, the remaining 12 are read to out +
      // 20.
      return from_urandom(out + got, n - got, errno);
    }
  }
  return {};
}

}  // namespace platform
