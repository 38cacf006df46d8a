#pragma once
// SHA-256 digests as 64 lower-case hexadecimal digits: in one call over bytes
// at hand, or fed piece by piece where the input is written as it goes.

#include <memory>
#include <string>
#include <string_view>

namespace common {

// The digest of `bytes`.
std::string sha256_hex(std::string_view bytes);

// A digest taken over every piece given to update(), in order. finish_hex()
// returns it and starts the next digest afresh.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  std::string finish_hex();

 private:
  struct Context;
  std::unique_ptr<Context> ctx_;
};

}  // namespace common
