/*
 * Checks a signed manifest of components, then installs a listed asset into a per-version folder
 * and records which version is active. The checks form a chain: the signature covers the manifest
 * text, the manifest carries each asset's SHA-256, and installing compares that digest before it
 * changes anything on disk. Archives are unpacked flat into the version folder, under limits on
 * entries and bytes. The installed state lives on disk, in the version folders and the current.txt
 * beside them, which is written only after the program's files are in place.
 */
#include "host_core/components.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>

#include <fmt/core.h>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "host_core/certs.hpp"
#include "platform/file_protection.hpp"
#include "wire/schema.hpp"

namespace components {

namespace {

namespace fs = std::filesystem;
const std::string em = "\xE2\x80\x94";
// A version's name, as "1.2.3".
constexpr common::SizeBound version_file_bound{.bytes = 4 << 10, .what = "a component's version record"};

// Two digits make one byte, in either case: "1a" gives 1 * 16 + 10 = 26. An odd length or any
// other character gives nullopt, while empty text gives an empty vector, so callers that need
// content must test for that themselves.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = nibble(text[i]);
    const int lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

// Wrong key or signature lengths give false before OpenSSL is called. No digest is named at init
// because Ed25519 does its own hashing and takes the whole message in one call. The result is
// compared with 1 because OpenSSL can also report errors as negative numbers, which would count as
// true.
bool ed25519_verify(std::span<const std::uint8_t> key, std::span<const std::uint8_t> sig, std::string_view message) {
  if (key.size() != 32 || sig.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), &EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

// Component and version texts become folder names that installs remove.
bool folder_name_ok(std::string_view s) {
  // The first character must be a letter or digit, which rules out "." and "..", and separators
  // are not in the accepted set, so a passing text is always a single folder name below its
  // parent.
  if (s.empty() || s.size() > 64) return false;
  const auto alnum = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(s[0])) return false;
  return std::all_of(s.begin(), s.end(), [&](char c) { return alnum(c) || c == '.' || c == '_' || c == '+' || c == '-'; });
}

// Both kinds of slash count as separators on every platform: "pkg\bin/tool" gives "tool". A path
// that ends in a separator gives empty text.
std::string_view last_segment(std::string_view path) {
  const auto at = path.find_last_of("/\\");
  return at == std::string_view::npos ? path : path.substr(at + 1);
}

std::string sys_text(int err) { return std::strerror(err); }

// Writes a whole file in place (no temporary name that could meet another
// entry of the folder), replacing any entry there without following a link,
// with a fixed mode.
std::expected<void, std::string> write_file(const fs::path& path, std::string_view bytes, mode_t mode) {
  // The old entry has to go first, so that the bytes land in a newly made file and not in whatever
  // stood there. The mode is set last, once the content is complete, and by chmod so that the
  // umask does not alter it.
  if (auto r = platform::remove_entry(path); !r) return r;
  if (auto c = platform::create_empty_private(path); !c) return c;
  if (auto w = platform::overwrite_existing(path, bytes); !w) return w;
  if (::chmod(path.c_str(), mode) != 0) return std::unexpected(sys_text(errno));
  return {};
}

// Reads four bytes with the lowest first, so 50 4b 05 06 gives 0x06054b50. Each byte passes
// through unsigned char because a signed char of 0x80 or more would spread its sign over the upper
// bits. The caller must ensure that at + 4 lies within the text.
std::uint32_t le32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}
std::uint16_t le16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}
std::uint64_t le64(std::string_view b, std::size_t at) {
  // The upper half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  return static_cast<std::uint64_t>(le32(b, at)) | static_cast<std::uint64_t>(le32(b, at + 4)) << 32;
}

// Whether a raw name in the central directory holds a NUL byte (the zip
// reader hands names out as C strings, which would hide the rest).
bool any_name_holds_nul(std::string_view zip) {
  if (zip.size() < 22) return false;
  const std::size_t floor = zip.size() > 22 + 65535 ? zip.size() - 22 - 65535 : 0;
  std::size_t eocd = std::string_view::npos;
  // Searches backwards from the last place where 22 bytes still fit. With 100 bytes, i starts at
  // 79 and the decrement in the condition makes 78 the first position tested; position floor
  // itself is tested last.
  for (std::size_t i = zip.size() - 22 + 1; i-- > floor;) {
    if (le32(zip, i) == 0x06054b50) {
      eocd = i;
      break;
    }
  }
  if (eocd == std::string_view::npos) return false;
  std::uint64_t offset = le32(zip, eocd + 16);
  if (offset == 0xFFFFFFFF && eocd >= 20 && le32(zip, eocd - 20) == 0x07064b50) {
    const std::uint64_t z64 = le64(zip, eocd - 20 + 8);
    if (z64 + 56 <= zip.size() && le32(zip, z64) == 0x06064b50) offset = le64(zip, z64 + 48);
  }
  for (std::size_t at = offset; at + 46 <= zip.size() && le32(zip, at) == 0x02014b50;) {
    const std::size_t name_len = le16(zip, at + 28);
    // The next record follows the fixed 46 bytes and three parts of variable length, the name
    // being the first. With a name of 8 bytes and the other two empty, it starts at at + 54.
    const std::size_t next = at + 46 + name_len + le16(zip, at + 30) + le16(zip, at + 32);
    if (at + 46 + name_len > zip.size()) return false;
    if (zip.substr(at + 46, name_len).find('\0') != std::string_view::npos) return true;
    at = next;
  }
  return false;
}

// Discarding closes the archive without writing anything back, and also releases the source that
// the archive took over when it was opened.
struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

std::string zip_err(zip_error_t* e) { return std::string("zip: ") + zip_error_strerror(e); }

}  // namespace

// Both texts must match exactly, and the first match wins. The pointer refers into this manifest's
// own list, so it must not outlive the manifest or a change to that list.
const ComponentEntry* Manifest::entry_for(std::string_view component, std::string_view platform) const {
  for (const auto& e : components)
    if (e.component == component && e.platform == platform) return &e;
  return nullptr;
}

std::expected<Manifest, std::string> SignedManifest::verify(std::string_view public_key_hex) const {
  if (public_key_hex.empty())
    return std::unexpected("no Quorvane component public key embedded " + em + " cannot trust any manifest (fail-closed)");
  const auto key = from_hex(public_key_hex);
  if (!key) return std::unexpected(std::string("component public key is not valid hex"));
  const auto sig = from_hex(signature);
  // Empty text decodes without an error, so an empty signature needs its own test to be reported
  // here.
  if (signature.empty() || !sig) return std::unexpected(std::string("manifest signature is not valid hex"));
  if (!ed25519_verify(*key, *sig, manifest))
    return std::unexpected(std::string("component manifest signature is INVALID (fail-closed)"));
  // Parsing starts only after the signature has passed, and reads the very text that was verified,
  // so the entries returned are the signed ones.
  auto read = wire::read_text<Manifest>(manifest);
  if (!read) return std::unexpected("manifest JSON invalid: " + read.error().text());
  // One bad name refuses the whole manifest, because both texts later become parts of paths that
  // are created and removed.
  for (const auto& e : read->components) {
    for (const auto& [what, text] : {std::pair{"component", &e.component}, std::pair{"version", &e.version}})
      if (!folder_name_ok(*text))
        return std::unexpected(fmt::format("manifest JSON invalid: {} \"{}\" is not a usable folder name", what, *text));
  }
  return std::move(*read);
}

// There are two layers of JSON: the outer one carries the manifest as text with its signature, and
// verify parses that inner text once the signature holds.
std::expected<Manifest, std::string> verify_signed_manifest(std::string_view bytes) {
  auto signed_manifest = wire::read_text<SignedManifest>(bytes);
  if (!signed_manifest) return std::unexpected("signed manifest JSON invalid: " + signed_manifest.error().text());
  return signed_manifest->verify(compiled_public_key());
}

// Chosen when the program is built, not when it runs. Windows is tested first, so it gives the
// same text on any processor, and whatever matches neither test counts as linux-amd64.
std::string_view host_platform() {
#if defined(_WIN32)
  return "windows-amd64";
#elif defined(__aarch64__)
  return "linux-arm64";
#else
  return "linux-amd64";
#endif
}

// The version folders and current.txt both sit directly in this folder. The component should
// already have passed folder_name_ok, since joining an absolute path would replace root.
fs::path component_dir(const fs::path& root, std::string_view component) {
  return root / "voice" / "bin" / std::string(component);
}

std::expected<std::optional<std::string>, std::string> current_version(const fs::path& root,
                                                                       std::string_view component) {
  const auto record = component_dir(root, component) / "current.txt";
  const auto text = common::read_plain_file(record, version_file_bound);
  // A missing record means that no version is active, which is not an error; other read failures
  // are reported. A record with nothing but whitespace also counts as no version.
  if (!text && text.error().code == ENOENT) return std::nullopt;
  if (!text) return std::unexpected(text.error().message);
  const auto version = common::trim_ws(*text);
  if (version.empty()) return std::nullopt;
  // The version names the folder its program is taken from.
  if (!folder_name_ok(version)) return std::unexpected(common::shown(record) + " holds no version name");
  return std::string(version);
}

// The version is written as given, so it must satisfy folder_name_ok or current_version will
// refuse the record afterwards.
std::expected<void, std::string> set_current_version(const fs::path& root, std::string_view component,
                                                     std::string_view version) {
  const auto dir = component_dir(root, component);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(ec.message());
  return common::write_atomic(dir / "current.txt", version);
}

// Has to agree with the names that installing uses: for the member "pkg/bin/tool", both this and
// extract_member arrive at "tool". Without a member, the name comes from the component, with
// ".exe" for Windows entries.
std::string program_file_name(const ComponentEntry& entry) {
  if (entry.archive_member) return std::string(last_segment(*entry.archive_member));
  if (entry.platform.starts_with("windows")) return entry.component + ".exe";
  return entry.component;
}

// An unreadable record and an absent one both give nullopt here. Only the presence of the entry is
// tested, not its content, and lstat does not follow a link.
std::optional<fs::path> installed_program(const fs::path& root, const ComponentEntry& entry) {
  const auto version = current_version(root, entry.component);
  if (!version || !*version) return std::nullopt;
  const auto path = component_dir(root, entry.component) / **version / program_file_name(entry);
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return path;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) { return certs::sha256_hex(bytes); }

// A missing component folder gives an empty list. Taking only directories leaves out current.txt,
// and names that are not valid UTF-8 are skipped. The result is sorted as plain text.
std::vector<std::string> installed_versions(const fs::path& root, std::string_view component) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(component_dir(root, component), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_directory(type_ec)) continue;
    auto name = it->path().filename().string();
    if (common::is_valid_utf8(name)) out.push_back(std::move(name));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::expected<fs::path, std::string> extract_member(std::string_view asset, std::string_view member,
                                                    std::string_view url, const fs::path& version_dir,
                                                    ExtractLimits limits) {
  // The length is tested first because the subtraction would wrap for a URL shorter than four
  // characters. The comparison is case-sensitive.
  if (url.size() < 4 || url.substr(url.size() - 4) != ".zip")
    return std::unexpected(
        std::string("tar.gz extraction is not built into this Host build; use the zip asset or a manual path"));
  // Entries are matched by their last segment alone, so the folder part of the member does not
  // matter.
  const std::string target(last_segment(member));

  zip_error_t error;
  zip_error_init(&error);
  // The zero tells libzip not to free the buffer, which stays the caller's and must outlive the
  // archive.
  zip_source_t* source = zip_source_buffer_create(asset.data(), asset.size(), 0, &error);
  if (source == nullptr) {
    auto text = zip_err(&error);
    zip_error_fini(&error);
    return std::unexpected(text);
  }
  std::unique_ptr<zip_t, ZipCloser> archive(zip_open_from_source(source, ZIP_RDONLY, &error));
  if (!archive) {
    // Opening takes over the source only when it succeeds, so on failure it has to be freed here.
    zip_source_free(source);
    auto text = zip_err(&error);
    zip_error_fini(&error);
    return std::unexpected(text);
  }
  zip_error_fini(&error);

  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  // A negative count must be refused before the loop, where the cast to unsigned would turn it
  // into a huge number.
  if (count < 0 || static_cast<std::uint64_t>(count) > limits.entries)
    return std::unexpected(fmt::format("zip: archive has more than {} entries", limits.entries));
  if (any_name_holds_nul(asset)) return std::unexpected(std::string("zip: an entry name holds a NUL byte"));

  // Keyed by last segment, because entries from different folders of the archive land in the same
  // version folder and can collide there.
  std::map<std::string, std::string> written;  // name -> digest
  std::optional<fs::path> program;
  std::uint64_t total = 0;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(archive.get(), i, 0));
    if (!file) return std::unexpected(std::string("zip: ") + zip_strerror(archive.get()));
    const char* raw_name = zip_get_name(archive.get(), i, ZIP_FL_ENC_GUESS);
    if (raw_name == nullptr) return std::unexpected(std::string("zip: ") + zip_strerror(archive.get()));
    const std::string name(raw_name);
    if (name.ends_with('/') || name.ends_with('\\')) continue;
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    // For entries made on Unix, the upper 16 bits hold the file mode. Links are skipped, as their
    // content is a target path and not a file to install.
    if (zip_file_get_external_attributes(archive.get(), i, 0, &opsys, &attributes) == 0 && opsys == ZIP_OPSYS_UNIX &&
        ((attributes >> 16) & S_IFMT) == S_IFLNK)
      continue;
    const std::string segment(last_segment(name));
    if (segment.empty()) continue;
    // Either name would point at the version folder itself or its parent instead of a file inside
    // it.
    if (segment == "." || segment == "..")
      return std::unexpected(fmt::format("zip: unsafe entry name \"{}\"", name));

    // Declared sizes are checked first, so a bomb is refused before it is read.
    zip_stat_t st;
    zip_stat_init(&st);
    // The min keeps the subtraction from wrapping. With a limit of 100 and 70 bytes already read,
    // a declared size of 30 passes and 31 is refused.
    if (zip_stat_index(archive.get(), i, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) != 0 &&
        st.size > limits.bytes - std::min(total, limits.bytes))
      return std::unexpected(fmt::format("zip: archive content exceeds {} bytes", limits.bytes));
    std::string content;
    char buf[65536];
    for (;;) {
      const zip_int64_t n = zip_fread(file.get(), buf, sizeof buf);
      if (n < 0) return std::unexpected(std::string(zip_file_strerror(file.get())));
      if (n == 0) break;
      total += static_cast<std::uint64_t>(n);
      // The declared size may be absent or false, so the bytes actually unpacked are counted too,
      // across all entries, and tested before they are kept.
      if (total > limits.bytes)
        return std::unexpected(fmt::format("zip: archive content exceeds {} bytes", limits.bytes));
      content.append(buf, static_cast<std::size_t>(n));
    }
    const auto digest =
        sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
    // "a/x.dll" and "b/x.dll" may both appear if their bytes are equal, and the second is then
    // skipped. Different bytes are an error, since the order of entries would otherwise decide
    // which one is installed.
    if (const auto it = written.find(segment); it != written.end()) {
      if (it->second == digest) continue;
      return std::unexpected("archive has conflicting files named " + segment + " " + em + " refusing (ambiguous bundle)");
    }
    const auto path = version_dir / segment;
    // Modes from the archive are never applied.
    if (auto w = write_file(path, content, segment == target ? 0755 : 0644); !w) return std::unexpected(w.error());
    written.emplace(segment, digest);
    if (segment == target) program = path;
  }
  // Other files may already have been written by now, so the caller must not activate the folder
  // after an error.
  if (!program) return std::unexpected("archive did not contain " + std::string(member));
  return *program;
}

std::expected<fs::path, std::string> install_component(const ComponentEntry& entry, std::string_view asset,
                                                       const fs::path& root, std::size_t keep) {
  if (common::trim_ws(entry.sha256).empty())
    return std::unexpected("no verified checksum for " + entry.component + " " + entry.platform + " " + em +
                           " refusing to install an unverified binary");
  const auto digest = sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(asset.data()), asset.size()));
  // The computed digest is compared as text, so a checksum given in capitals is lowered first.
  std::string expected = entry.sha256;
  for (char& c : expected)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // The lengths must be known to be equal before CRYPTO_memcmp, which reads digest.size() bytes
  // from both sides.
  if (expected.size() != digest.size() || CRYPTO_memcmp(expected.data(), digest.data(), digest.size()) != 0)
    return std::unexpected("checksum mismatch for " + entry.component + " " + em + " refusing (expected " + entry.sha256 +
                           ", got " + digest + ")");

  const auto version_dir = component_dir(root, entry.component) / entry.version;
  std::error_code ec;
  // Comes after the checksum, so a refused asset leaves an installed copy of the same version
  // untouched.
  fs::remove_all(version_dir, ec);
  ec.clear();
  fs::create_directories(version_dir, ec);
  if (ec) return std::unexpected(ec.message());

  fs::path program;
  // Without an archive member, the asset is the program itself and is written whole.
  if (!entry.archive_member) {
    program = version_dir / program_file_name(entry);
    if (auto w = write_file(program, asset, 0755); !w) return std::unexpected(w.error());
  } else {
    auto extracted = extract_member(asset, *entry.archive_member, entry.url, version_dir);
    if (!extracted) return std::unexpected(extracted.error());
    program = *extracted;
  }
  // Set only once the files are written, so the record never moves to a version whose extraction
  // failed.
  if (auto set = set_current_version(root, entry.component, entry.version); !set) return std::unexpected(set.error());

  if (keep > 0) {
    // The version just made active is kept, whatever a read of its record gives.
    const auto versions = installed_versions(root, entry.component);
    // The test also keeps the unsigned subtraction below from wrapping. With five versions and a
    // keep of 2, the first three in sorted order are candidates, and if the active one is among
    // them it stays and three folders remain. A keep of 0 turns removal off.
    if (versions.size() > keep) {
      for (std::size_t i = 0; i < versions.size() - keep; ++i) {
        if (versions[i] == entry.version) continue;
        fs::remove_all(component_dir(root, entry.component) / versions[i], ec);
      }
    }
  }
  return program;
}

}  // namespace components
