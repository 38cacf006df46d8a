#include "support/failing_reads.hpp"

#include <atomic>
#include <mutex>
#include <stdexcept>

#include "common/sqlite_layer.hpp"

namespace support {

namespace {

namespace layers = common::sqlite_layer;

struct Failing {
  std::mutex mu;
  bool on = false;
  std::string within;
  std::int64_t offset = 0;
  int err = EIO;
  std::atomic<int> failed{0};
};
Failing& failing() {
  static Failing f;
  return f;
}

// The default layer when this one was first put over it.
sqlite3_vfs* below() {
  static sqlite3_vfs* const first = sqlite3_vfs_find(nullptr);
  return first;
}

int read(layers::File* file, void* buf, int amount, sqlite3_int64 offset) {
  Failing& f = failing();
  if (file->marked && offset == f.offset) {
    const std::lock_guard lock(f.mu);
    if (f.on) {
      ++f.failed;
      errno = f.err;
      return SQLITE_IOERR_READ;
    }
  }
  return file->real->pMethods->xRead(file->real, buf, amount, offset);
}

const layers::Layer kFailing = {
    .below = below,
    .open = [](sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
      const std::string path = name != nullptr ? name : "";
      bool marked = false;
      {
        const std::lock_guard lock(failing().mu);
        marked = path.ends_with(".db") && path.find(failing().within) != std::string::npos;
      }
      return layers::open_file(below(), kFailing.calls, name, file, flags, out_flags, marked);
    },
    .calls = {.read = read},
};

}  // namespace

FailingStoreReads::FailingStoreReads(std::string within, std::int64_t offset, int err) {
  Failing& f = failing();
  {
    const std::lock_guard lock(f.mu);
    if (f.on) throw std::logic_error("store reads already fail in this process");
    f.on = true;
    f.within = std::move(within);
    f.offset = offset;
    f.err = err;
    f.failed = 0;
  }
  // Left the default once put there: taken away, another layer put over it
  // since would become the default in its place.
  static const bool put = [] {
    static sqlite3_vfs vfs = layers::layer("qv-failing-reads", kFailing);
    return sqlite3_vfs_register(&vfs, 1) == SQLITE_OK;
  }();
  if (!put) throw std::runtime_error("the failing reads' layer could not be put over the default one");
}

FailingStoreReads::~FailingStoreReads() {
  const std::lock_guard lock(failing().mu);
  failing().on = false;
}

int FailingStoreReads::failed() const { return failing().failed; }

}  // namespace support
