/*
 * Overrides environment variables for the length of a scope: set changes a variable and the
 * destructor restores each one touched.
 */
#pragma once
// Sets or clears environment variables for one test and puts them back after.

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace voice_test {

class EnvGuard {
 public:
  EnvGuard() = default;
  EnvGuard(const EnvGuard&) = delete;
  // A copy would restore the same variables a second time.
  EnvGuard& operator=(const EnvGuard&) = delete;
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

  void set(const std::string& name, const std::optional<std::string>& value) {
    // Only the first change saves the old state, so repeated calls still lead back to the
    // original.
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      // No value records that the variable was unset, which differs from empty.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace voice_test
