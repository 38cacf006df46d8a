#pragma once
// Newer system calls answered with EPERM, as by a sandbox's system-call
// filter that does not know them: a seccomp filter on this process and on
// every program it runs from then on.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

struct sock_filter;

namespace support {

// A seccomp filter put on this thread and on the threads and programs it
// starts from then on: the `count` checks at `checks` are run on the calls
// of this architecture with the call's number loaded, and a call they do not
// answer goes through, as every call of another architecture does. What the
// seccomp call returned (the listener, with SECCOMP_FILTER_FLAG_NEW_LISTENER
// among `flags`), or why the filter could not be put on.
std::expected<int, std::string> put_on_filter(const sock_filter* checks, std::size_t count, unsigned flags);

// The calls that can be refused: "statx", "renameat2", "getrandom", "statfs"
// (each answered EPERM, or with "=ENOSYS" after its name, ENOSYS); and
// "/dev/urandom", the system's other random source, hidden (root only: in a
// mount namespace of its own it gives no bytes); "mounts", such a namespace
// alone, for hide_urandom_of.
// Why the filter could not be put on (a call not among these, no seccomp);
// none once it is.
std::optional<std::string> refuse_calls(const std::vector<std::string>& calls);

// What `call` of a path that is not there (getrandom: of no buffer) gets
// here: the errno's text (ENOENT's, or EFAULT's, where it is let through).
std::string call_says(const std::string& call);

// /dev/urandom hidden from the process `pid`, run with "mounts" (root
// only); why not, where it could not be.
std::optional<std::string> hide_urandom_of(int pid);

// The launcher program (tests/support/programs/calls_refused.cpp): run as
// "<launcher> <call>[,<call>...] <program> [<argument>...]", it runs the
// program with those calls refused.
std::filesystem::path calls_refused_launcher();
// The launcher's first argument for `calls`.
std::string calls_list(const std::vector<std::string>& calls);

// Why `calls` cannot be refused here, told by a program run through the
// launcher; none where each of them gets EPERM under it and not beside it.
std::optional<std::string> calls_refusal_unavailable(const std::vector<std::string>& calls);

}  // namespace support
