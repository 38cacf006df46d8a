// What the host tells the owner about its children, per platform.
#include <signal.h>

#include <fmt/core.h>

#include "platform/process.hpp"

namespace platform {

#ifdef _WIN32

std::string describe_exit(ExitStatus status) {
  const auto code = static_cast<std::uint32_t>(status.code);
  // Codes with the top bit set, as Windows gives for crashes, are shown in hexadecimal: 0xC0000005
  // reads "exit code: 0xc0000005", while 3 reads "exit code: 3".
  if ((code & 0x8000'0000u) != 0) return fmt::format("exit code: 0x{:08x}", code);
  return fmt::format("exit code: {}", code);
}

std::string_view server_program_file() { return "quorvane-server.exe"; }

std::string_view port_holder_hint() { return "Task Manager: livekit-server.exe"; }

std::string relay_diagnosis_tail(const std::filesystem::path& program) {
  std::size_t dlls = 0;
  std::error_code ec;
  // Looks only at the program's own folder, not below it. Errors go to ec instead of being thrown:
  // they end the loop and the count so far is reported, 0 if the folder cannot be opened.
  for (std::filesystem::directory_iterator it(program.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    auto ext = it->path().extension().string();
    // Lowercased so that "A.DLL" counts too; tolower is undefined for negative values, hence the
    // unsigned char.
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext == ".dll") ++dlls;
  }
  return fmt::format(
      " \u00b7 runtime DLLs beside exe: {}. This build is unsigned \u2014 if antivirus quarantined coturn, allow it and "
      "Enable Voice again.",
      dlls);
}

#else

namespace {

// Matches the constants of signal.h, not literal numbers, since some, such as SIGBUS, differ
// between platforms.
std::string_view signal_name(int sig) {
  switch (sig) {
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    case SIGILL: return "SIGILL";
    case SIGTRAP: return "SIGTRAP";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGKILL: return "SIGKILL";
    case SIGUSR1: return "SIGUSR1";
    case SIGSEGV: return "SIGSEGV";
    case SIGUSR2: return "SIGUSR2";
    case SIGPIPE: return "SIGPIPE";
    case SIGALRM: return "SIGALRM";
    case SIGTERM: return "SIGTERM";
    case SIGXCPU: return "SIGXCPU";
    case SIGXFSZ: return "SIGXFSZ";
    case SIGSYS: return "SIGSYS";
    default: return "unknown";
  }
}

}  // namespace

std::string describe_exit(ExitStatus status) {
  // The number is printed beside the name, so an unlisted signal can still be told: "signal 9
  // (SIGKILL)".
  if (status.signaled) return fmt::format("signal {} ({})", status.code, signal_name(status.code));
  return fmt::format("exit code: {}", status.code);
}

std::string_view server_program_file() { return "quorvane-server"; }

std::string_view port_holder_hint() { return "ss -ltnp shows which one holds the port"; }

// The path plays no part here; the tail is a bare full stop.
std::string relay_diagnosis_tail(const std::filesystem::path&) { return "."; }

#endif

}  // namespace platform
