// Runs a program with some newer system calls answered EPERM, as under a
// sandbox whose filter does not know them: "<call>[,<call>...] <program>
// [<argument>...]". "--try <call>" instead tells what that call gets here,
// so that a test sees the filter bite in a program it started. "--look <n>
// <errno> <path> <count file> <program> [<argument>...]" runs the program
// with the n-th stat or lstat of the path answered with that errno
// (support/refused_looks.hpp); "--open" and "--read" in its place, the n-th
// open of the path, or read of a descriptor open on it.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "support/refused_calls.hpp"
#include "support/refused_looks.hpp"

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--try") {
    std::printf("%s\n", support::call_says(argv[2]).c_str());
    return 0;
  }
  if (argc >= 7 && std::string_view(argv[1]).starts_with("--"))
    if (const auto call = support::call_named(std::string_view(argv[1]).substr(2)))
      return support::run_with_look_refused({argv[4], std::atoi(argv[2]), std::atoi(argv[3]), *call}, argv[5],
                                            argv + 6);
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <call>[,<call>...] <program> [<argument>...] | --try <call>\n", argv[0]);
    return 2;
  }
  std::vector<std::string> calls;
  const std::string_view list = argv[1];
  for (std::size_t at = 0; at <= list.size();) {
    const auto comma = std::min(list.find(',', at), list.size());
    calls.emplace_back(list.substr(at, comma - at));
    at = comma + 1;
  }
  if (const auto why = support::refuse_calls(calls)) {
    std::fprintf(stderr, "%s\n", why->c_str());
    return 125;
  }
  ::execv(argv[2], argv + 2);
  std::fprintf(stderr, "%s: %s\n", argv[2], std::strerror(errno));
  return 127;
}
