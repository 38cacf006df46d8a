#include "platform/random.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

std::expected<void, std::string> from_urandom(unsigned char* out, std::size_t n, int refused) {
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::unexpected(std::string("getrandom: ") + std::strerror(refused) + "; /dev/urandom: " +
                           std::strerror(errno));
  for (std::size_t got = 0; got < n;) {
    const ssize_t r = ::read(fd, out + got, n - got);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
    } else if (r == 0 || errno != EINTR) {
      const int err = r == 0 ? EIO : errno;
      ::close(fd);
      return std::unexpected(std::string("/dev/urandom: ") + std::strerror(err));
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
      return from_urandom(out + got, n - got, errno);
    }
  }
  return {};
}

}  // namespace platform
