#include "support/refused_calls.hpp"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stdio.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <map>

#include "support/process.hpp"

const char* qv_calls_refused();

namespace support {

namespace {

#if defined(__x86_64__)
constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
#error "no seccomp architecture known for this target"
#endif

const std::map<std::string, long>& known_calls() {
  static const std::map<std::string, long> calls{
      {"statx", SYS_statx}, {"renameat2", SYS_renameat2}, {"getrandom", SYS_getrandom}, {"statfs", SYS_statfs}};
  return calls;
}

constexpr const char* kNowhere = "/nonexistent-qv-refused-call";

// "<call>" is answered EPERM, as by a filter that does not know it;
// "<call>=ENOSYS", as by one that says the system has no such call.
struct Refusal {
  std::string call;
  int err = EPERM;
};
std::optional<Refusal> refusal_of(const std::string& entry) {
  const auto eq = entry.find('=');
  if (eq == std::string::npos) return Refusal{entry, EPERM};
  if (entry.substr(eq + 1) != "ENOSYS") return std::nullopt;
  return Refusal{entry.substr(0, eq), ENOSYS};
}

// The system's other random source, hidden: in a mount namespace of this
// process's own, /dev/null is bound over /dev/urandom, so that it opens and
// gives no bytes. "mounts": that namespace alone, for a test to hide it
// later (hide_urandom_of). Only root may.
constexpr const char* kUrandom = "/dev/urandom";
constexpr const char* kOwnMounts = "mounts";

std::optional<std::string> own_mounts() {
  if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("private mounts: ") + std::strerror(errno);
  return std::nullopt;
}

// `at`: where the process to be kept from it sees /dev/urandom.
std::optional<std::string> bind_over_urandom(const std::string& at = kUrandom) {
  if (::mount("/dev/null", at.c_str(), nullptr, MS_BIND, nullptr) != 0)
    return std::string("bind over /dev/urandom: ") + std::strerror(errno);
  return std::nullopt;
}

std::optional<std::string> hide_urandom() {
  if (auto why = own_mounts()) return why;
  return bind_over_urandom();
}

// "own" where this process's mounts are not those of the process that
// started it, "shared" where they are.
std::string mounts_say() {
  struct stat mine {}, parent {};
  if (::stat("/proc/self/ns/mnt", &mine) != 0) return std::strerror(errno);
  if (::stat(("/proc/" + std::to_string(::getppid()) + "/ns/mnt").c_str(), &parent) != 0) return std::strerror(errno);
  return mine.st_ino == parent.st_ino && mine.st_dev == parent.st_dev ? "shared" : "own";
}

// "done" where a byte is read from it, "no bytes" where it gives none.
std::string urandom_says() {
  const int fd = ::open(kUrandom, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  unsigned char byte = 0;
  const ssize_t r = ::read(fd, &byte, 1);
  const int err = errno;
  ::close(fd);
  return r == 1 ? "done" : r == 0 ? "no bytes" : std::strerror(err);
}

}  // namespace

std::expected<int, std::string> put_on_filter(const sock_filter* checks, std::size_t count, unsigned flags) {
  // This architecture's calls alone are looked at; the others go through.
  std::vector<sock_filter> code{
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  code.insert(code.end(), checks, checks + count);
  code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog prog{static_cast<unsigned short>(code.size()), code.data()};
  // Without it only a privileged process may put a filter on.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
    return std::unexpected(std::string("no_new_privs: ") + std::strerror(errno));
  const long rc = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &prog);
  if (rc < 0) return std::unexpected(std::string("seccomp: ") + std::strerror(errno));
  return static_cast<int>(rc);
}

std::optional<std::string> refuse_calls(const std::vector<std::string>& calls) {
  std::vector<sock_filter> code;
  for (const auto& call : calls) {
    if (call == kUrandom || call == kOwnMounts) {
      if (auto why = call == kUrandom ? hide_urandom() : own_mounts()) return why;
      continue;
    }
    const auto refusal = refusal_of(call);
    const auto known = refusal ? known_calls().find(refusal->call) : known_calls().end();
    if (known == known_calls().end()) return "no such call to refuse: " + call;
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(known->second), 0, 1));
    code.push_back(BPF_STMT(BPF_RET | BPF_K,
                            SECCOMP_RET_ERRNO | (static_cast<unsigned>(refusal->err) & SECCOMP_RET_DATA)));
  }
  if (const auto filter = put_on_filter(code.data(), code.size(), 0); !filter) return filter.error();
  return std::nullopt;
}

std::string call_says(const std::string& call) {
  if (call == kUrandom) return urandom_says();
  if (call == kOwnMounts) return mounts_say();
  int rc = 0;
  if (call == "statx") {
    // The call itself: the C library answers a refusal of ENOSYS with a
    // look of its own.
    struct statx stx {};
    rc = static_cast<int>(::syscall(SYS_statx, AT_FDCWD, kNowhere, 0, STATX_INO, &stx));
  } else if (call == "renameat2") {
    rc = ::renameat2(AT_FDCWD, kNowhere, AT_FDCWD, "/nonexistent-qv-refused-call-2", RENAME_NOREPLACE);
  } else if (call == "statfs") {
    struct statfs sfs {};
    rc = ::statfs(kNowhere, &sfs);
  } else if (call == "getrandom") {
    // No buffer: the kernel's own answer is "Bad address", the filter's comes first.
    rc = static_cast<int>(::syscall(SYS_getrandom, nullptr, 1, 0));
  } else {
    return "no such call to try: " + call;
  }
  return rc == 0 ? "done" : std::strerror(errno);
}

std::filesystem::path calls_refused_launcher() { return qv_calls_refused(); }

std::optional<std::string> hide_urandom_of(int pid) {
  const std::string said = in_child([pid]() -> std::string {
    const int ns = ::open(("/proc/" + std::to_string(pid) + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0) return std::string("its mounts: ") + std::strerror(errno);
    const int entered = ::setns(ns, CLONE_NEWNS);
    const int err = errno;
    ::close(ns);
    if (entered != 0) return std::string("setns: ") + std::strerror(err);
    // Entering its mounts puts this process at their root, not at the
    // process's own (one run in a chroot sees another /dev): named through it.
    return bind_over_urandom("/proc/" + std::to_string(pid) + "/root/dev/urandom").value_or("hidden");
  });
  if (said == "hidden") return std::nullopt;
  return said;
}

std::string calls_list(const std::vector<std::string>& calls) {
  std::string list;
  for (const auto& call : calls) list += (list.empty() ? "" : ",") + call;
  return list;
}

std::optional<std::string> calls_refusal_unavailable(const std::vector<std::string>& calls) {
  const std::string list = calls_list(calls);
  const std::string launcher = calls_refused_launcher().string();
  const auto launched = [&](std::vector<std::string> args) {
    ProcessOptions o;
    o.binary = launcher;
    o.args = std::move(args);
    return run(std::move(o));
  };
  for (const auto& call : calls) {
    const auto refusal = refusal_of(call);
    if (!refusal) return "no such refusal: " + call;
    const auto beside = launched({"--try", refusal->call});
    const auto under = launched({list, launcher, "--try", refusal->call});
    if (call == kOwnMounts) {
      if (beside.code != 0 || beside.out != "shared\n") return call + " beside: " + beside.out + beside.err;
      if (under.code != 0) return "no mounts of its own here: " + under.err;
      if (under.out != "own\n") return call + " under: " + under.out + under.err;
      continue;
    }
    if (call == kUrandom) {
      if (beside.code != 0 || beside.out != "done\n")
        return call + " with nothing hidden gives: " + beside.out + beside.err;
      if (under.code != 0) return call + " cannot be hidden here: " + under.err;
      if (under.out != "no bytes\n") return call + " hidden gives: " + under.out + under.err;
      continue;
    }
    const int unfiltered = refusal->call == "getrandom" ? EFAULT : ENOENT;
    if (beside.code != 0 || beside.out != std::string(std::strerror(unfiltered)) + "\n")
      return call + " with no filter gets: " + beside.out + beside.err;
    if (under.code != 0) return call + " cannot be refused here: " + under.err;
    if (under.out != std::string(std::strerror(refusal->err)) + "\n")
      return call + " under the filter gets: " + under.out + under.err;
  }
  return std::nullopt;
}

}  // namespace support
