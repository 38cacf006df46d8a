/*
 * Puts something other than a regular file at a path: a folder, pipe, socket or device. Success is
 * nullopt, and failure is a text naming the step and the system's reason.
 */
#include "support/no_file.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

namespace support {

namespace {

std::string failed(const char* call, const std::filesystem::path& at) {
  return std::string(call) + " " + at.string() + ": " + std::strerror(errno);
}

}  // namespace

std::optional<std::string> make_no_file(NoFile what, const std::filesystem::path& at) {
  switch (what) {
    case NoFile::folder: {
      std::error_code ec;
      // A folder already there is no error here, while the other kinds fail on a taken path.
      std::filesystem::create_directory(at, ec);
      if (ec) return "mkdir " + at.string() + ": " + ec.message();
      // The content keeps a plain rmdir from removing the folder.
      std::ofstream(at / "inside") << "inside";
      return std::nullopt;
    }
    case NoFile::named_pipe:
      if (::mkfifo(at.c_str(), 0600) != 0) return failed("mkfifo", at);
      return std::nullopt;
    case NoFile::socket: {
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      // Equal length is refused too, as the zeroed array must keep a byte for the terminator.
      if (at.native().size() >= sizeof addr.sun_path) return "the path is too long for a socket: " + at.string();
      std::memcpy(addr.sun_path, at.c_str(), at.native().size());
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return failed("socket for", at);
      // Binding creates the file, which outlives the descriptor.
      const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
      // close may change errno, which failed() reads.
      const int err = errno;
      ::close(fd);
      errno = err;
      if (bound != 0) return failed("bind", at);
      return std::nullopt;
    }
    case NoFile::device:
      if (::mknod(at.c_str(), S_IFCHR | 0600, ::makedev(1, 3)) != 0) return failed("mknod", at);
      return std::nullopt;
  }
  return "no such kind";
}

}  // namespace support
