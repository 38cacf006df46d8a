// Free loopback ports for test programs that are not written in C++: each
// line read from standard input is answered with one port, taken the way
// the C++ tests take theirs, so the two never hand out the same port. The
// ports stay reserved until standard input closes.
#include <iostream>
#include <string>

#include "support/process.hpp"

int main() {
  std::string line;
  while (std::getline(std::cin, line)) std::cout << support::free_port() << std::endl;
  return 0;
}
