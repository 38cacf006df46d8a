/*
 * Compares the saved configuration with the one the server is running on and lists each setting
 * that differs, with whether it applies "live" or needs a "restart". Paths go through same_path,
 * so spelling differences such as doubled separators don't show up as changes.
 */
#include "host_core/pending.hpp"

namespace host_core {

namespace {

// Splits on both slash kinds: "/a//b/./c/" gives "/", "a", "b", "c". The result holds views into
// `p`, so it must not outlive that text.
std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  // A leading separator marks an absolute path; keep it as its own component.
  if (!p.empty() && (p[0] == '/' || p[0] == '\\')) out.emplace_back("/");
  while (i < p.size()) {
    while (i < p.size() && (p[i] == '/' || p[i] == '\\')) ++i;
    std::size_t j = i;
    while (j < p.size() && p[j] != '/' && p[j] != '\\') ++j;
    if (j > i) {
      const auto part = p.substr(i, j - i);
      // A "." is dropped except as the first component, so "./a" stays different from "a", while
      // ".." is kept as it is.
      if (part != "." || out.empty()) out.push_back(part);
    }
    i = j;
  }
  return out;
}

bool same_optional_path(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  // Two absent values are equal; one absent and one present are not.
  if (!a || !b) return !a && !b;
  return same_path(*a, *b);
}

bool same_registration(const Registration& a, const Registration& b) { return a == b; }

bool same_tls(const std::optional<tls_probe::TlsSetup>& a, const std::optional<tls_probe::TlsSetup>& b) {
  if (!a || !b) return !a && !b;
  return same_path(a->cert_path, b->cert_path) && same_path(a->key_path, b->key_path) && a->name == b->name;
}

bool same_voice(const HostConfig& a, const HostConfig& b) {
  if (a.voice.has_value() != b.voice.has_value()) return false;
  if (a.voice && a.voice->server_view() != b.voice->server_view()) return false;
  return a.voice_env == b.voice_env;
}

}  // namespace

// Purely textual and case-sensitive: the file system isn't consulted, so links aren't resolved.
bool same_path(std::string_view a, std::string_view b) { return components(a) == components(b); }

std::vector<PendingChange> pending_changes(const HostConfig& saved, const HostConfig& running) {
  std::vector<PendingChange> out;
  // Entries appear in the order of the calls below, and equal settings leave no trace.
  const auto add = [&](bool equal, std::string_view label, std::string_view apply) {
    if (!equal) out.push_back({std::string(label), std::string(apply)});
  };
  add(saved.server_name == running.server_name, "Server name", "live");
  add(saved.port == running.port, "Port", "restart");
  add(saved.bind_lan == running.bind_lan, "Network visibility", "restart");
  add(same_tls(saved.tls, running.tls), "Secure sharing (certificate)", "restart");
  add(same_path(saved.data_dir, running.data_dir), "Data folder", "restart");
  add(saved.max_users == running.max_users, "Member limit", "restart");
  add(same_registration(saved.registration, running.registration), "Registration / invite code", "live");
  add(same_voice(saved, running), "Voice configuration", "restart");
  add(same_optional_path(saved.server_exe, running.server_exe), "Server program", "restart");
  add(saved.effective_admin_port() == running.effective_admin_port(), "Admin channel", "restart");
  return out;
}

}  // namespace host_core
