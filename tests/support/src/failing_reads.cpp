#include "support/failing_reads.hpp"

#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace support {

namespace {

struct Failing {
  std::mutex mu;
  bool on = false;
  std::string within;
  std::int64_t offset = 0;
  int err = EIO;
  std::atomic<int> failed{0};
  sqlite3_vfs* below = nullptr;  // the default layer it was put over
};
Failing& failing() {
  static Failing f;
  return f;
}

struct File {
  sqlite3_file base;
  sqlite3_file* real;
  bool fails;
};

sqlite3_file* real_of(sqlite3_file* file) { return reinterpret_cast<File*>(file)->real; }

int file_read(sqlite3_file* file, void* buf, int amount, sqlite3_int64 offset) {
  auto* f = reinterpret_cast<File*>(file);
  Failing& on = failing();
  if (f->fails && offset == on.offset) {
    bool armed = false;
    {
      const std::lock_guard lock(on.mu);
      armed = on.on;
    }
    if (armed) {
      ++on.failed;
      errno = on.err;
      return SQLITE_IOERR_READ;
    }
  }
  return f->real->pMethods->xRead(f->real, buf, amount, offset);
}

template <auto Method, class... Args>
int forwarded(sqlite3_file* file, Args... args) {
  sqlite3_file* real = real_of(file);
  return (real->pMethods->*Method)(real, args...);
}

int file_close(sqlite3_file* file) {
  sqlite3_file* real = real_of(file);
  const int rc = real->pMethods != nullptr ? real->pMethods->xClose(real) : SQLITE_OK;
  sqlite3_free(real);
  return rc;
}

const sqlite3_io_methods kMethods = {
    .iVersion = 3,
    .xClose = file_close,
    .xRead = file_read,
    .xWrite = forwarded<&sqlite3_io_methods::xWrite, const void*, int, sqlite3_int64>,
    .xTruncate = forwarded<&sqlite3_io_methods::xTruncate, sqlite3_int64>,
    .xSync = forwarded<&sqlite3_io_methods::xSync, int>,
    .xFileSize = forwarded<&sqlite3_io_methods::xFileSize, sqlite3_int64*>,
    .xLock = forwarded<&sqlite3_io_methods::xLock, int>,
    .xUnlock = forwarded<&sqlite3_io_methods::xUnlock, int>,
    .xCheckReservedLock = forwarded<&sqlite3_io_methods::xCheckReservedLock, int*>,
    .xFileControl = forwarded<&sqlite3_io_methods::xFileControl, int, void*>,
    .xSectorSize = [](sqlite3_file* file) { return real_of(file)->pMethods->xSectorSize(real_of(file)); },
    .xDeviceCharacteristics =
        [](sqlite3_file* file) { return real_of(file)->pMethods->xDeviceCharacteristics(real_of(file)); },
    .xShmMap = forwarded<&sqlite3_io_methods::xShmMap, int, int, int, void volatile**>,
    .xShmLock = forwarded<&sqlite3_io_methods::xShmLock, int, int, int>,
    .xShmBarrier = [](sqlite3_file* file) { real_of(file)->pMethods->xShmBarrier(real_of(file)); },
    .xShmUnmap = forwarded<&sqlite3_io_methods::xShmUnmap, int>,
    .xFetch = forwarded<&sqlite3_io_methods::xFetch, sqlite3_int64, int, void**>,
    .xUnfetch = forwarded<&sqlite3_io_methods::xUnfetch, sqlite3_int64, void*>,
};
// Without the log's index and the mapped reads, for a file whose own
// calls have none.
const sqlite3_io_methods kMethodsV1 = [] {
  sqlite3_io_methods methods = kMethods;
  methods.iVersion = 1;
  return methods;
}();

int file_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  sqlite3_vfs* below = static_cast<sqlite3_vfs*>(vfs->pAppData);
  auto* f = reinterpret_cast<File*>(file);
  f->base.pMethods = nullptr;
  f->real = static_cast<sqlite3_file*>(sqlite3_malloc(below->szOsFile));
  if (f->real == nullptr) return SQLITE_NOMEM;
  std::memset(f->real, 0, static_cast<std::size_t>(below->szOsFile));
  const int rc = below->xOpen(below, name, f->real, flags, out_flags);
  if (rc != SQLITE_OK) {
    if (f->real->pMethods != nullptr) f->real->pMethods->xClose(f->real);
    sqlite3_free(f->real);
    return rc;
  }
  const std::string path = name != nullptr ? name : "";
  {
    const std::lock_guard lock(failing().mu);
    f->fails = path.ends_with(".db") && path.find(failing().within) != std::string::npos;
  }
  f->base.pMethods = f->real->pMethods->iVersion >= 3 ? &kMethods : &kMethodsV1;
  return SQLITE_OK;
}

// Made once over the layer that is the default then: only its reads change,
// and only while a FailingStoreReads lives.
sqlite3_vfs& layer() {
  static sqlite3_vfs vfs = [] {
    sqlite3_vfs* below = sqlite3_vfs_find(nullptr);
    sqlite3_vfs made = *below;
    made.iVersion = 1;
    made.szOsFile = sizeof(File);
    made.zName = "qv-failing-reads";
    made.pAppData = below;
    made.pNext = nullptr;
    made.xOpen = file_open;
    // Every other call of the layer below, with its own data.
    made.xDelete = [](sqlite3_vfs* v, const char* n, int s) {
      auto* b = static_cast<sqlite3_vfs*>(v->pAppData);
      return b->xDelete(b, n, s);
    };
    made.xAccess = [](sqlite3_vfs* v, const char* n, int f, int* o) {
      auto* b = static_cast<sqlite3_vfs*>(v->pAppData);
      return b->xAccess(b, n, f, o);
    };
    made.xFullPathname = [](sqlite3_vfs* v, const char* n, int size, char* o) {
      auto* b = static_cast<sqlite3_vfs*>(v->pAppData);
      return b->xFullPathname(b, n, size, o);
    };
    made.xDlOpen = [](sqlite3_vfs* v, const char* n) {
      auto* b = static_cast<sqlite3_vfs*>(v->pAppData);
      return b->xDlOpen(b, n);
    };
    made.xDlError = [](sqlite3_vfs* v, int n, char* o) {
      auto* b = static_cast<sqlite3_vfs*>(v->pAppData);
      b->xDlError(b, n, o);
    };
    made.xDlSym = [](sqlite3_vfs* v, void* l, const char* s) {
      auto* b = static_cast<sqlite3_vfs*>(v->pAppData);
      return b->xDlSym(b, l, s);
    };
    made.xDlClose = [](sqlite3_vfs* v, void* l) {
      auto* b = static_cast<sqlite3_vfs*>(v->pAppData);
      b->xDlClose(b, l);
    };
    made.xRandomness = [](sqlite3_vfs* v, int n, char* o) {
      auto* b = static_cast<sqlite3_vfs*>(v->pAppData);
      return b->xRandomness(b, n, o);
    };
    made.xSleep = [](sqlite3_vfs* v, int us) {
      auto* b = static_cast<sqlite3_vfs*>(v->pAppData);
      return b->xSleep(b, us);
    };
    made.xCurrentTime = [](sqlite3_vfs* v, double* t) {
      auto* b = static_cast<sqlite3_vfs*>(v->pAppData);
      return b->xCurrentTime(b, t);
    };
    made.xGetLastError = [](sqlite3_vfs* v, int n, char* o) {
      auto* b = static_cast<sqlite3_vfs*>(v->pAppData);
      return b->xGetLastError(b, n, o);
    };
    return made;
  }();
  return vfs;
}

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
  // Left the default once put there: taken away, another layer put over
  // it since would become the default in its place.
  static const bool put = [] { return sqlite3_vfs_register(&layer(), 1) == SQLITE_OK; }();
  if (!put) throw std::runtime_error("the failing reads' layer could not be put over the default one");
}

FailingStoreReads::~FailingStoreReads() {
  const std::lock_guard lock(failing().mu);
  failing().on = false;
}

int FailingStoreReads::failed() const { return failing().failed; }

}  // namespace support
