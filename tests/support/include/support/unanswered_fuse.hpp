#pragma once
// A FUSE mount whose daemon never answers, as a FUSE driver of NTFS or exFAT
// that hangs leaves a USB disk: a `fuseblk` mount on a loop device, made in
// a mount namespace of its own by a process that holds the connection open
// and never reads it, so that every call on the mount waits (root only).
// The connection is aborted and the mount gone when the object goes.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace support {

class UnansweredFuse {
 public:
  // Mounted at `at`, on a loop device of an image made at `image`.
  UnansweredFuse(const std::filesystem::path& at, const std::filesystem::path& image);
  ~UnansweredFuse();
  UnansweredFuse(const UnansweredFuse&) = delete;
  UnansweredFuse& operator=(const UnansweredFuse&) = delete;

  // Why it could not be made; empty once mounted.
  const std::string& why() const { return why_; }

  // `body` in a child of this process that sees the mount: the text it
  // returned, or none where it did not end within `limit` (it is then
  // killed, with every process it started).
  std::optional<std::string> in_its_mounts(const std::function<std::string()>& body,
                                           std::chrono::milliseconds limit) const;

 private:
  std::string device_;
  pid_t holder_ = -1;
  std::string why_;
};

}  // namespace support
