#pragma once
// A folder of this process's own for what no later run reads: it goes, with
// what was written in it, when the object goes away, and when the process
// ends first by a stop signal (the handler of end_on_stop_signals or of a
// lock taken with OnStop::empty_line) or after remove_scratch_folders_now.

#include <filesystem>
#include <string>

namespace platform {

class ScratchFolder {
 public:
  // A new folder of mode 0700 named `pattern`, whose last six characters,
  // "XXXXXX", are made random (mkdtemp). When none can be made, path() is
  // `pattern` as given, a folder that does not exist.
  explicit ScratchFolder(std::string pattern);
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  bool made_ = false;
  int slot_ = -1;  // its place among the folders a stop removes; -1: none
};

// Removes each scratch folder now, its files and the empty folders in it,
// for a process about to end without unwinding. Safe in a signal handler.
void remove_scratch_folders_now();

}  // namespace platform
