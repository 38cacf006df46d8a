#pragma once
// Operations store options for tests whose store logs nowhere.

#include <string>

#include "operations/store.hpp"

namespace rpc_test {

inline operations::OpsStoreOptions quiet_ops() {
  operations::OpsStoreOptions o;
  o.log = [](const std::string&) {};
  return o;
}

}  // namespace rpc_test
