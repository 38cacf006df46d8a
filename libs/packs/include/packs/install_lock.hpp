#pragma once
// The one lock that serialises installations and uninstalls in this process,
// from listing the installation records to writing the record: without it two
// installations of one pack could both plan against an empty record list and
// both create every object.
//
// install_pack and uninstall_pack take it themselves; their callers must not
// hold it (it is not recursive).

#include <mutex>

namespace packs {

inline std::mutex& install_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace packs
