// The payload of a "req" envelope: the method and its params value.

#include <cstddef>
#include <cstdint>

#include <records/session.hpp>

#include "checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::check_record<records::RpcRequest>(fuzz::as_text(data, size));
  return 0;
}
