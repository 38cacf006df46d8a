#pragma once
// Password hashes: Argon2id v19, m=19456 KiB, t=2, p=1, a 16-byte salt and a
// 32-byte hash, stored as the 97-character PHC string.
//
// Both calls are slow and memory-hungry (19 MiB each) and block the calling
// thread: the server runs them on its hashing pool, never on an I/O thread or
// the blocking pool. At most about one per core runs at a time in the process;
// further callers wait their turn.

#include <expected>
#include <string>
#include <string_view>

#include "auth/records.hpp"

namespace auth {

// A fresh salt every call. internal when the random source or Argon2 fails.
std::expected<std::string, AuthErrorCode> hash_password(std::string_view password);

// True only when `stored` is a well-formed PHC string of argon2d, argon2i or
// argon2id (v=16 or v=19; no version means 19; m, t, p and the optional keyid
// and data in that order) and the password hashes to the stored value under
// the string's own parameters. Anything else, a corrupt string included, is
// false.
bool verify_password(std::string_view password, std::string_view stored);

// True when `stored` is a PHC string that verify_password would compute with
// (the same strict reading); says nothing about any password.
bool is_password_hash(std::string_view stored);

namespace detail {
// A stored hash with the parameters of every new hash that no password is
// known to match: sign-in verifies against it when the username names no
// account, so an unknown name takes as long as a wrong password.
extern const std::string_view kDummyPasswordHash;
}  // namespace detail

}  // namespace auth
