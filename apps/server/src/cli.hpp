#pragma once
// The one-shot commands of the program: usage, export, import, backup,
// restore and provider-secret. They need no running server; restore and
// import, which change the data folder, refuse to run beside one.

#include <string>
#include <vector>

namespace server {

extern const char* const kUsage;

// Runs the command with the arguments that follow it; returns the exit code
// (0 done, 1 failed, 2 usage).
int run_cli(const std::string& command, const std::vector<std::string>& args);

}  // namespace server
