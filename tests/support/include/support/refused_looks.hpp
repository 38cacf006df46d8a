#pragma once
// One look at a path answered with an error, as a file system, a sandbox or
// a folder's modes changed for an instant may answer any look: the n-th stat
// or lstat of the path (the system's newfstatat) gets the error, every other
// call goes through; or, asked so, the n-th open of the path, or read of a
// descriptor open on it, as a failing disk answers. A seccomp filter sends each such call to an answerer: a
// thread of the job's own process (in a child of the test) or the launcher
// that runs a program.

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/process.hpp"

namespace support {

// The calls of a path that can be refused: its looks (stat, lstat), its
// opens, or the reads of a descriptor open on it (read, pread), the path
// then absolute.
enum class RefusedCall { look, open, read };

struct LookRefusal {
  std::filesystem::path path;  // exactly as the job names it
  int nth = 0;                 // counted from 1; 0 refuses none and only counts
  int err = EACCES;
  RefusedCall call = RefusedCall::look;
};

// "look", "open" or "read"; and the call of such a name, if any.
std::string_view call_name(RefusedCall call);
std::optional<RefusedCall> call_named(std::string_view name);

struct Looked {
  std::string said;  // what the job returned
  int looks = 0;     // of the path, the refused one among them
  std::optional<std::string> unavailable;  // why the filter could not be put on
};

// `job` in a forked child of this process with that look refused.
Looked with_look_refused(const LookRefusal& refusal, const std::function<std::string()>& job);

// Called by such a job as it runs: the looks of `path` are counted, and the
// n-th refused, from here on, in place of those of the path it was given
// (those before are forgotten), for a path the job names only as it runs (a
// folder of a random name). Outside such a job it does nothing.
void refuse_looks_from_now_at(const std::filesystem::path& path);

// `options` run through the launcher with that look refused; the number of
// looks of the path is written to `counted_in` (when given) as the program
// ends.
ProcessOptions with_look_refused(ProcessOptions options, const LookRefusal& refusal,
                                 const std::filesystem::path& counted_in = {});

// The launcher's side: the program `argv[0]` run with `argv` in a child
// with that look refused, answered from here; its exit code (128 + the
// signal that ended it), or 125 where the filter could not be put on.
int run_with_look_refused(const LookRefusal& refusal, const std::filesystem::path& counted_in, char** argv);

}  // namespace support
