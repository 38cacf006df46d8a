#pragma once
// An automation entry for tests: keeps every trigger it is handed, with the
// time it was handed with.

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rpc/seams/automation_triggers.hpp"

namespace rpc_test {

class RecordedTriggers final : public server::AutomationTriggers {
 public:
  void fire(const automation::AutomationTrigger& trigger, std::string_view now) override {
    std::lock_guard lock(mu_);
    fired_.push_back(trigger);
    nows_.emplace_back(now);
  }
  std::vector<automation::AutomationTrigger> fired() const {
    std::lock_guard lock(mu_);
    return fired_;
  }
  // What was fired since the last look.
  std::vector<automation::AutomationTrigger> take() {
    std::lock_guard lock(mu_);
    return std::exchange(fired_, {});
  }
  std::vector<std::string> nows() const {
    std::lock_guard lock(mu_);
    return nows_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<automation::AutomationTrigger> fired_;
  std::vector<std::string> nows_;
};

}  // namespace rpc_test
