#include "platform/scratch_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace platform {

namespace {

// The folders a stop removes, each path copied here beforehand: a signal
// handler may neither allocate nor read an object another thread frees.
// A folder made when all are taken goes only with its object.
enum : int { kFree, kFilling, kHeld, kTaken };
struct Slot {
  std::atomic<int> state{kFree};
  char path[PATH_MAX];
};
std::array<Slot, 4> slots;

// Async-signal-safe: the folder's entries, then the folder. A writer on
// another thread may add one meanwhile, hence another look.
void remove_folder_at_once(const char* path) {
  const int saved = errno;
  for (int look = 0; look < 4; ++look) {
    const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) break;
    alignas(dirent64) char buf[4096];
    for (ssize_t n; (n = ::getdents64(fd, buf, sizeof buf)) > 0;)
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const dirent64*>(buf + at);
        at += e->d_reclen;
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        if (::unlinkat(fd, e->d_name, 0) != 0 && errno == EISDIR) (void)::unlinkat(fd, e->d_name, AT_REMOVEDIR);
      }
    ::close(fd);
    if (::rmdir(path) == 0 || errno != ENOTEMPTY) break;
  }
  errno = saved;
}

}  // namespace

ScratchFolder::ScratchFolder(std::string pattern) : path_(pattern) {
  if (::mkdtemp(pattern.data()) == nullptr) return;
  path_ = pattern;
  made_ = true;
  if (pattern.size() >= PATH_MAX) return;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    int unused = kFree;
    if (!slots[i].state.compare_exchange_strong(unused, kFilling)) continue;
    std::memcpy(slots[i].path, pattern.c_str(), pattern.size() + 1);
    slots[i].state.store(kHeld);
    slot_ = static_cast<int>(i);
    return;
  }
}

ScratchFolder::~ScratchFolder() {
  if (slot_ >= 0) {
    int held = kHeld;
    // Taken: a stop is removing it as the process ends.
    if (!slots[slot_].state.compare_exchange_strong(held, kFree)) return;
  }
  if (!made_) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void remove_scratch_folders_now() {
  for (Slot& slot : slots) {
    int held = kHeld;
    if (slot.state.compare_exchange_strong(held, kTaken)) remove_folder_at_once(slot.path);
  }
}

}  // namespace platform
