// The payload of the "hello" envelope that opens a session.

#include <cstddef>
#include <cstdint>

#include <records/session.hpp>

#include "checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::check_record<records::Hello>(fuzz::as_text(data, size));
  return 0;
}
