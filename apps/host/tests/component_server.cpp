// The signed test components over loopback HTTPS for the browser runs:
// prints the bridge's environment as one JSON line and serves until its
// standard input closes.
#include <cstdio>
#include <iostream>
#include <string>

#include "component_fixture.hpp"

int main() {
  host::testing::ComponentServer components;
  components.ship();
  nlohmann::json env = nlohmann::json::object();
  for (const auto& [k, v] : components.env()) env[k] = *v;
  std::cout << env.dump() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
