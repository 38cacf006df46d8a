#pragma once
// The command bodies in this process, over a host fixture: for the cases
// that set up shared state a page cannot reach.

#include <future>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "fixture.hpp"
#include "host/commands.hpp"
#include "wire/parse.hpp"

namespace host::testing {

struct CommandHost : HostFixture {
  std::unique_ptr<Dispatcher> dispatcher;

  CommandHost() {
    dispatcher = std::make_unique<Dispatcher>(*app, 2);
    register_all_commands(*dispatcher);
  }
  ~CommandHost() { dispatcher.reset(); }

  Reply run(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    if (!dispatcher->invoke(name, std::move(args), [promise](Reply r) { promise->set_value(std::move(r)); }))
      return std::unexpected(not_found_text(name));
    return future.get();
  }
  nlohmann::json value(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    auto r = run(name, std::move(args));
    EXPECT_TRUE(r) << name << ": " << (r ? std::string() : r.error());
    return r ? wire::parse_json(*r).value() : nlohmann::json();
  }
};

}  // namespace host::testing
