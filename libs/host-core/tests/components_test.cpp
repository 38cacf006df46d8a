/*
 * Checks that signed component manifests are verified and read, and that components are installed,
 * pruned and found again. The input is made on the spot: a fresh Ed25519 pair signs the manifest
 * text and libzip writes the archives. The path under test runs from signed text to an entry, and
 * from an entry plus the asset's bytes to a checked, unpacked version folder. An install also
 * writes current.txt in the component's folder, and that record, not the entry, later decides
 * which version counts as active. Files go under temporary folders, laid out as voice/bin, then
 * component, then version. Error texts are compared in full or by their start, so rewording a
 * message means changing the table here.
 */
#include "host_core/components.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <zip.h>

#include <fstream>
#include <functional>

#include "common/uuid.hpp"
#include "support/no_file.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/texts.hpp"
#include "wire/writer.hpp"

namespace components {
namespace {

namespace fs = std::filesystem;
using support::em;

// A fresh Ed25519 pair: the public key as hex, and a signer.
class KeyPair {
 public:
  // The null library context and property query select OpenSSL's defaults. public_hex is declared
  // before key_ and so starts out empty; it can only be filled in the body, once key_ holds the
  // pair.
  KeyPair() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free) {
    unsigned char pub[32];
    // Goes in as the room in the buffer and comes back as the bytes written. A raw Ed25519 public
    // key has 32 bytes, so public_hex ends up with 64 digits.
    std::size_t len = sizeof pub;
    EVP_PKEY_get_raw_public_key(key_.get(), pub, &len);
    public_hex = common::hex_lower(std::span(pub, len));
  }
  // Signs the exact bytes of the text and gives the 64-byte signature as 128 hex digits. Nothing
  // is normalised first, so one added space calls for another signature.
  std::string sign_hex(std::string_view text) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // The digest argument stays null because Ed25519 does its own hashing and OpenSSL refuses a
    // named digest for it. For the same reason the one-shot EVP_DigestSign follows, rather than
    // update and final calls.
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get());
    unsigned char sig[64];
    std::size_t len = sizeof sig;
    EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    return common::hex_lower(std::span(sig, len));
  }
  std::string public_hex;

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

// Four entries, each with a job in the tests below: two for the same component and platform to
// show which one wins, one for another platform with an empty url, and one as an array. The array
// holds the values in the key order of the first object, with null for no archive member and no
// provenance.
const std::string manifest_text =
    R"({"schema": 1, "components": [)"
    R"({"component": "livekit", "platform": "linux-amd64", "version": "1.9.0", "source": "maker", "url": "https://x/a.zip", "archiveMember": "dist/livekit-server", "sha256": "ab", "provenance": {"built": "ci"}},)"
    R"({"component": "livekit", "platform": "linux-amd64", "version": "2.0.0", "url": "https://x/b"},)"
    R"({"component": "coturn", "platform": "windows-amd64", "version": "4.6", "url": ""},)"
    R"(["coturn", "linux-amd64", "4.6.2", "", "https://x/c", null, "cd", null]]})";

// Builds the outer file: JSON that carries the manifest as a string next to its signature. Because
// the manifest stays a string, the signed bytes come back unchanged when the outer JSON is read.
std::string file_bytes(const std::string& manifest, const std::string& signature) {
  return wire::write_text(SignedManifest{manifest, signature});
}

// One row per way a signature, a key or a signed text can be right or wrong. Rows with a bad text
// sign that text properly, so they get past the signature and fail in the reading step they are
// meant for.
TEST(ComponentManifest, VerificationTable) {
  const KeyPair keys;
  const std::string sig = keys.sign_hex(manifest_text);
  // Hex digits stand for the same bytes in either case, so this copy has to verify too. The cast
  // to unsigned char is needed because toupper is undefined for negative values.
  std::string upper = sig;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto signed_with = [&](const std::string& text) { return SignedManifest{text, keys.sign_hex(text)}; };
  const auto with_schema = [&](const std::string& schema) {
    return signed_with(R"({"schema": )" + schema + R"(, "components": []})");
  };
  const std::string invalid = "component manifest signature is INVALID (fail-closed)";
  const std::string not_hex = "manifest signature is not valid hex";
  struct Case {
    const char* name;
    SignedManifest file;
    std::string key;
    std::string error;  // empty: verifies
  };
  // Length decides which error a cut value gives. 127 digits cannot be paired into bytes, so that
  // is not hex; 126 digits decode to 63 bytes, which is hex but no valid signature. The key cut to
  // 62 digits, 31 bytes, fails in the same second way. The rows with a foreign character replace
  // as many bytes as they add, so the length stays 128 and the character is the only fault.
  const std::vector<Case> cases{
      {"as signed", {manifest_text, sig}, keys.public_hex, ""},
      {"upper-case signature", {manifest_text, upper}, keys.public_hex, ""},
      {"upper-case key", {manifest_text, sig}, [&] {
         // Changes a copy, since the other rows use the key in its own form.
         std::string k = keys.public_hex;
         for (char& c : k) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return k;
       }(), ""},
      {"one space more", {manifest_text + " ", sig}, keys.public_hex, invalid},
      {"another key", {manifest_text, sig}, KeyPair().public_hex, invalid},
      {"127 hex digits", {manifest_text, sig.substr(0, 127)}, keys.public_hex, not_hex},
      {"126 hex digits", {manifest_text, sig.substr(0, 126)}, keys.public_hex, invalid},
      {"a non-hex character", {manifest_text, "g" + sig.substr(1)}, keys.public_hex, not_hex},
      {"a non-ASCII character", {manifest_text, "\xC3\xA9" + sig.substr(2)}, keys.public_hex, not_hex},
      {"an empty signature", {manifest_text, ""}, keys.public_hex, not_hex},
      {"empty key", {manifest_text, sig}, "",
       "no Quorvane component public key embedded " + em + " cannot trust any manifest (fail-closed)"},
      {"key not hex", {manifest_text, sig}, "xy", "component public key is not valid hex"},
      {"short key", {manifest_text, sig}, keys.public_hex.substr(0, 62), invalid},
      {"schema 0", with_schema("0"), keys.public_hex, ""},
      {"schema 7", with_schema("7"), keys.public_hex, ""},
      {"schema -1", with_schema("-1"), keys.public_hex, "manifest JSON invalid: "},
      {"schema 1.5", with_schema("1.5"), keys.public_hex, "manifest JSON invalid: "},
      {"missing url", signed_with(R"({"schema":1,"components":[{"component":"livekit","platform":"p","version":"1"}]})"),
       keys.public_hex, "manifest JSON invalid: "},
      {"a key given twice", signed_with(R"({"schema":1,"schema":1,"components":[]})"), keys.public_hex,
       "manifest JSON invalid: "},
      {"text after the value", signed_with(R"({"schema":1,"components":[]} x)"), keys.public_hex,
       "manifest JSON invalid: "},
      {"version that climbs",
       signed_with(R"({"schema":1,"components":[{"component":"livekit","platform":"p","version":"..","url":""}]})"),
       keys.public_hex, "manifest JSON invalid: version \"..\" is not a usable folder name"},
      {"version with a separator",
       signed_with(R"({"schema":1,"components":[{"component":"livekit","platform":"p","version":"1/../..","url":""}]})"),
       keys.public_hex, "manifest JSON invalid: version \"1/../..\" is not a usable folder name"},
      {"component dot",
       signed_with(R"({"schema":1,"components":[{"component":".","platform":"p","version":"1","url":""}]})"),
       keys.public_hex, "manifest JSON invalid: component \".\" is not a usable folder name"},
      {"component too long",
       signed_with(R"({"schema":1,"components":[{"component":")" + std::string(65, 'a') +
                   R"(","platform":"p","version":"1","url":""}]})"),
       keys.public_hex, "manifest JSON invalid: component \""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = c.file.verify(c.key);
    // An empty expectation means the row must verify. The message after EXPECT_TRUE is only
    // evaluated on failure, so error() is not called on a result that holds a value.
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      // An expectation that ends in a colon and a space, or in a quotation mark, gives only the
      // fixed start of the message. The 65-letter component uses this and stops at the opening
      // quote, so the row does not depend on how a long name is printed. Other texts must match
      // whole.
      if (c.error.ends_with(": ") || c.error.ends_with("\""))
        EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
      else
        EXPECT_EQ(r.error(), c.error);
    }
  }
}

// Follows one signed text into its entries, then does the same through the outer file and the key
// built into the program.
TEST(ComponentManifest, ReadsEntriesAndFindsThePlatformsFirst) {
  const KeyPair keys;
  const auto read = SignedManifest{manifest_text, keys.sign_hex(manifest_text)}.verify(keys.public_hex);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->schema, 1u);
  ASSERT_EQ(read->components.size(), 4u);
  // Entries 0 and 1 both match this component and platform. The lookup gives the first in file
  // order, so the result is 1.9.0 even though 2.0.0 is listed after it.
  const auto* first = read->entry_for("livekit", "linux-amd64");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->version, "1.9.0");
  EXPECT_EQ(first->provenance, nlohmann::json({{"built", "ci"}}));
  // This entry has no source, sha256, archiveMember or provenance key. Missing texts read as
  // empty, the member as no value and the provenance as JSON null; none of them makes the manifest
  // invalid.
  const auto* bare = &read->components[1];
  EXPECT_EQ(bare->sha256, "");
  EXPECT_EQ(bare->source, "");
  EXPECT_TRUE(bare->provenance.is_null());
  EXPECT_FALSE(bare->archive_member);
  EXPECT_EQ(read->entry_for("coturn", "linux-amd64")->version, "4.6.2");  // the array form
  EXPECT_EQ(read->entry_for("livekit", "windows-amd64"), nullptr);
  EXPECT_EQ(read->entry_for("LiveKit", "linux-amd64"), nullptr);

  // The file itself, through the compiled-in key of this build.
  const auto from_file = verify_signed_manifest(file_bytes(manifest_text, keys.sign_hex(manifest_text)));
  // The fresh pair cannot match a key that was compiled in, so the exact result is only known for
  // a build without one.
  if (compiled_public_key().empty()) {
    EXPECT_EQ(from_file.error(),
              "no Quorvane component public key embedded " + em + " cannot trust any manifest (fail-closed)");
  }
  // Here the JSON is sound but has no signature; in the next line it is no JSON at all. Both get
  // the prefix of the outer file, which differs from the one for the manifest inside. They get it
  // in a build without a key as well, so the outer file must be read before the key is asked for.
  EXPECT_TRUE(verify_signed_manifest("{\"manifest\":\"x\"}").error().starts_with("signed manifest JSON invalid: "));
  EXPECT_TRUE(verify_signed_manifest("not json").error().starts_with("signed manifest JSON invalid: "));
  EXPECT_EQ(host_platform(), "linux-amd64");
}

// What the record says, in words: a version, none, or why it cannot be read.
std::string said(const std::expected<std::optional<std::string>, std::string>& read) {
  // Three outcomes become one plain string, which the tests can compare directly and can pass back
  // from a call run as another user.
  if (!read) return read.error();
  // The first star unwraps the expected, the second the optional inside it.
  return *read ? "version " + **read : "none";
}

// Without an archive member the program is named after the component, with .exe added for Windows.
// With a member it is the last part of that path, split at either kind of slash and kept as it
// stands: turnserver.exe keeps its ending although the platform is Linux by then.
TEST(ComponentFolders, ProgramNamesAndTheActiveVersion) {
  ComponentEntry e{.component = "coturn", .platform = "windows-amd64"};
  EXPECT_EQ(program_file_name(e), "coturn.exe");
  e.platform = "linux-amd64";
  EXPECT_EQ(program_file_name(e), "coturn");
  e.archive_member = "a/b/turnserver";
  EXPECT_EQ(program_file_name(e), "turnserver");
  e.archive_member = "a\\b\\turnserver.exe";
  EXPECT_EQ(program_file_name(e), "turnserver.exe");

  support::TempDir dir("qv-comp");
  EXPECT_EQ(said(current_version(dir.path(), "coturn")), "none");
  // The temporary folder is still empty, so this call must also create voice/bin/coturn. The
  // record it writes is the bare version with no line end.
  ASSERT_TRUE(set_current_version(dir.path(), "coturn", "1.4.2"));
  std::ifstream in(dir / "voice/bin/coturn/current.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "1.4.2");
  // A record may end in a line break and still name the version. The unnamed stream closes at the
  // end of the statement, so the text is on disk before the next line reads it.
  std::ofstream(dir / "voice/bin/coturn/current.txt") << "1.4.2\r\n";
  EXPECT_EQ(said(current_version(dir.path(), "coturn")), "version 1.4.2");
  std::ofstream(dir / "voice/bin/coturn/current.txt") << " \n\t";
  EXPECT_EQ(said(current_version(dir.path(), "coturn")), "none");
  EXPECT_FALSE(installed_program(dir.path(), e));
  std::ofstream(dir / "voice/bin/coturn/current.txt") << "4.6";
  EXPECT_FALSE(installed_program(dir.path(), e));  // named, but no program there
  fs::create_directories(dir / "voice/bin/coturn/4.6");
  // The entry has no version of its own, so the folder 4.6 can only come from the record. The file
  // name comes from the entry's last member path.
  std::ofstream(dir / "voice/bin/coturn/4.6/turnserver.exe") << "x";
  EXPECT_EQ(installed_program(dir.path(), e), dir / "voice/bin/coturn/4.6/turnserver.exe");
}

// A record that cannot be read, or holds no version's name, is named and
// counts as no active version; one holding a path never leads to a program
// out of the component's folder. Only a record that is not there, or holds
// only white space, is none without a word.
TEST(ComponentFolders, AVersionRecordThatCannotBeReadIsNamedAndMeansNone) {
  // Its program name matches the file that the last row puts in another component's folder. If the
  // path in that record were followed, the program would be found and the row would fail.
  const ComponentEntry entry{.component = "coturn", .platform = "linux-amd64", .archive_member = "a/turnserver"};
  // Turns a reason for not being able to create the special file into a test failure. It does not
  // stop the row, so the comparison still runs.
  const auto made = [](const std::optional<std::string>& why) {
    if (why) ADD_FAILURE() << *why;
  };
  // Each put runs in an existing, empty component folder and leaves the record in one state. The
  // size row writes 4097 bytes, one above the limit in its message. The garbage row passes its
  // length, 10, because the text would otherwise end at the first zero byte.
  const struct {
    const char* label;
    std::function<void(const fs::path& record, const fs::path& component)> put;
    std::string said;               // {r}: the record, {c}: the component's folder
    bool as_ordinary_user = false;  // root reads whatever the modes say
  } cases[] = {
      {"absent", [](const fs::path&, const fs::path&) {}, "none"},
      {"no component folder", [](const fs::path&, const fs::path& c) { fs::remove(c); }, "none"},
      {"white space", [](const fs::path& r, const fs::path&) { std::ofstream(r) << " \n\t"; }, "none"},
      {"a version and a line end", [](const fs::path& r, const fs::path&) { std::ofstream(r) << "1.4.2\r\n"; },
       "version 1.4.2"},
      {"no right to read it",
       [](const fs::path& r, const fs::path&) {
         // The text goes in before the rights are taken away, as an ordinary user could not open
         // the file for writing afterwards.
         std::ofstream(r) << "1.4.2";
         fs::permissions(r, fs::perms::none);
       },
       "{r}: Permission denied", true},
      {"a folder", [](const fs::path& r, const fs::path&) { fs::create_directory(r); }, "{r} is a folder, not a file"},
      {"a named pipe, never waited on",
       [&](const fs::path& r, const fs::path&) { made(support::make_no_file(support::NoFile::named_pipe, r)); },
       "{r} is a named pipe, not a file"},
      {"a socket",
       [&](const fs::path& r, const fs::path&) { made(support::make_no_file(support::NoFile::socket, r)); },
       "{r} is a socket, not a file"},
      {"a link to nothing", [](const fs::path& r, const fs::path& c) { fs::create_symlink(c / "gone.txt", r); },
       "{r} is a link to {c}/gone.txt: No such file or directory"},
      {"a link to a folder",
       [](const fs::path& r, const fs::path& c) {
         fs::create_directory(c / "4.6");
         fs::create_symlink(c / "4.6", r);
       },
       "{r} is a link to {c}/4.6, which is a folder, not a file"},
      {"a file in the component folder's place",
       [](const fs::path&, const fs::path& c) {
         // remove only takes an empty folder, which this still is. With a file in its place,
         // looking up the record fails with "Not a directory" rather than with a missing file, and
         // that must not pass as a plain "none".
         fs::remove(c);
         std::ofstream(c) << "4.6";
       },
       "{r}: Not a directory"},
      {"far bigger than a version name",
       [](const fs::path& r, const fs::path&) { std::ofstream(r) << std::string(4097, '1'); },
       "{r} is 4097 bytes, far more than a component's version record ever holds (at most 4096), so it is not read"},
      {"garbage",
       [](const fs::path& r, const fs::path&) { std::ofstream(r) << std::string("\x89PNG\r\n\x1a\n\0\0", 10); },
       "{r} holds no version name"},
      {"a path to another component's version",
       [](const fs::path& r, const fs::path& c) {
         // The folder and program named here really exist, next to this component's own folder.
         // The refusal therefore has to come from the record's text and not from a program that is
         // missing.
         std::ofstream(r) << "../livekit/4.6";
         fs::create_directories(c / "../livekit/4.6");
         std::ofstream(c / "../livekit/4.6/turnserver") << "x";
       },
       "{r} holds no version name"},
  };
  // Rows that could not be run as an ordinary user are gathered here, so that the others still run
  // and count.
  std::vector<std::string> not_run;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    // A new folder for each row, since a row may leave a pipe, a link or a file where the next one
    // needs a folder.
    support::TempDir dir("qv-comp");
    const auto folder = component_dir(dir.path(), "coturn");
    fs::create_directories(folder);
    const auto record = folder / "current.txt";
    k.put(record, folder);
    std::string line = k.said;
    // Puts the real paths into the expected text. Only the first place of each mark is replaced,
    // so a text may use {r} and {c} once each.
    for (const auto& [mark, with] :
         {std::pair{std::string("{r}"), record.string()}, std::pair{std::string("{c}"), folder.string()}})
      if (const auto at = line.find(mark); at != std::string::npos) line.replace(at, mark.size(), with);
    // Wrapped so that the same read can run directly or as an ordinary user. The direct result is
    // put into an expected as its value, to give both arms of the choice one type; an error then
    // means only that the row could not be run.
    const auto read = [&] { return said(current_version(dir.path(), "coturn")); };
    const auto got = k.as_ordinary_user ? support::as_ordinary_user(dir.path(), read)
                                        : std::expected<std::string, std::string>(read());
    if (!got) {
      not_run.push_back(std::string(k.label) + ": " + got.error());
      continue;
    }
    EXPECT_EQ(*got, line);
    // No row puts a program in a version folder of this component.
    EXPECT_EQ(installed_program(dir.path(), entry), std::nullopt);
  }
  // Skipping comes last, after the other rows have been checked. GoogleTest still reports the test
  // as failed if one of those rows failed.
  if (!not_run.empty()) {
    std::string rows;
    for (const auto& row : not_run) rows += (rows.empty() ? "" : "; ") + row;
    GTEST_SKIP() << "rows not run: " << rows;
  }
}

// --- archives -------------------------------------------------------------------

struct ZipEntry {
  // A name that ends in a slash makes a folder entry.
  std::string name;
  std::string content;
  // File type and permission bits as in st_mode: 0120777 is a symbolic link, whose content is then
  // its target.
  std::optional<std::uint32_t> unix_mode{};
  // Keeps the content uncompressed, so that a test can find and change its bytes in the finished
  // archive.
  bool stored = false;
};

// Writes the archive to a temporary file and returns its bytes; the file is gone once the function
// returns.
std::string make_zip(const std::vector<ZipEntry>& entries) {
  support::TempDir dir("qv-zip");
  const auto path = dir / "a.zip";
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  for (const auto& e : entries) {
    // The last argument, 0, leaves the buffer with the caller. libzip reads from it as late as
    // zip_close, so the entries must live until then.
    zip_source_t* src = zip_source_buffer(z, e.content.data(), e.content.size(), 0);
    // Guessing the encoding lets names in that are not UTF-8, which the code page test needs.
    const auto added = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_GUESS);
    if (added < 0) {
      // A source belongs to the archive only once it has been added. After a failed add it is
      // still ours to free; after a successful one freeing it here would be wrong.
      zip_source_free(src);
      ADD_FAILURE() << "could not add " << e.name;
      continue;
    }
    const auto i = static_cast<zip_uint64_t>(added);
    zip_set_file_compression(z, i, e.stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
    // The Unix mode sits in the upper 16 bits of the external attributes, and the Unix system mark
    // tells a reader to look there. For 0120777 the value is 0xA1FF0000.
    if (e.unix_mode) zip_file_set_external_attributes(z, i, 0, ZIP_OPSYS_UNIX, *e.unix_mode << 16);
  }
  // Only this call writes the file, so reading it back has to come after.
  zip_close(z);
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string digest_of(std::string_view s) {
  return sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// Uses lstat, so a link would show its own mode and not its target's. The mask keeps the
// set-user-id bit, which one archive entry carries and which must not reach the disk.
unsigned mode_of(const fs::path& p) {
  struct stat st{};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

ComponentEntry entry_for_asset(const std::string& asset, std::string version = "1.9.0",
                               std::optional<std::string> member = "dist/livekit-server") {
  // The url looks at member before archive_member moves it away. Braced initialisers run in order,
  // so these two must stay in this order. The checksum is taken from the asset itself, so an
  // unchanged entry passes that check.
  return ComponentEntry{.component = "livekit",
                        .platform = "linux-amd64",
                        .version = std::move(version),
                        .url = member ? "https://example.invalid/livekit.zip" : "https://example.invalid/livekit-server",
                        .archive_member = std::move(member),
                        .sha256 = digest_of(asset)};
}

TEST(ComponentInstall, ChecksumsAndUrls) {
  support::TempDir dir("qv-comp");
  // Split in two because a hex escape takes in all hex digits that follow: the E of ELF would
  // otherwise become part of it.
  const std::string program = "\x7F" "ELF program";
  const auto zip = make_zip({{"bin/livekit-server", program}});
  const auto good = entry_for_asset(zip);
  std::string upper = good.sha256;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Case {
    const char* name;
    ComponentEntry entry;
    std::string error;  // empty: installs
  };
  // Changes one thing in a copy of the good entry, so a refusal can only come from that change.
  auto with = [&](auto change) {
    ComponentEntry e = good;
    change(e);
    return e;
  };
  const std::string tar = "tar.gz extraction is not built into this Host build; use the zip asset or a manual path";
  // A checksum is compared without regard to case but not trimmed: the trailing space makes it a
  // mismatch and shows in the message before the comma. One that is only white space counts as
  // none. The .ZIP row shows that the url's ending is case-sensitive, as it gets the same refusal
  // as .tar.gz.
  const std::vector<Case> cases{
      {"upper-case checksum", with([&](ComponentEntry& e) { e.sha256 = upper; }), ""},
      {"checksum with a trailing space", with([&](ComponentEntry& e) { e.sha256 = good.sha256 + " "; }),
       "checksum mismatch for livekit " + em + " refusing (expected " + good.sha256 + " , got " + good.sha256 + ")"},
      {"blank checksum", with([](ComponentEntry& e) { e.sha256 = " \t"; }),
       "no verified checksum for livekit linux-amd64 " + em + " refusing to install an unverified binary"},
      {"another asset's checksum", with([](ComponentEntry& e) { e.sha256 = std::string(64, '0'); }),
       "checksum mismatch for livekit " + em + " refusing (expected " + std::string(64, '0') + ", got " +
           good.sha256 + ")"},
      {".ZIP url", with([](ComponentEntry& e) { e.url = "https://x/livekit.ZIP"; }), tar},
      {".tar.gz url", with([](ComponentEntry& e) { e.url = "https://x/livekit.tar.gz"; }), tar},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = install_component(c.entry, zip, dir.path(), 3);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, dir / "voice/bin/livekit/1.9.0/livekit-server");
      EXPECT_EQ(slurp(*r), program);
      EXPECT_EQ(mode_of(*r), 0755u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }

  // A ".zip" url without a member is the program itself.
  auto direct = entry_for_asset(zip, "2.0.0", std::nullopt);
  direct.url = "https://x/livekit-server.zip";
  const auto r = install_component(direct, zip, dir.path(), 3);
  ASSERT_TRUE(r) << r.error();
  // The file is named after the component, not after the url, and holds the asset's bytes without
  // unpacking.
  EXPECT_EQ(*r, dir / "voice/bin/livekit/2.0.0/livekit");
  EXPECT_EQ(slurp(*r), zip);
  EXPECT_EQ(mode_of(*r), 0755u);
  EXPECT_EQ(said(current_version(dir.path(), "livekit")), "version 2.0.0");
  // Version 1.9.0 is still installed beside it. The program found is that of 2.0.0, because the
  // later install moved the record.
  EXPECT_EQ(installed_program(dir.path(), direct), *r);
}

TEST(ComponentInstall, ArchiveContents) {
  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;
    std::string error;                    // empty: installs
    std::vector<std::string> files = {};  // what the version folder holds afterwards
  };
  // Folders inside the archive are dropped, so files from different folders can meet under one
  // name: equal content is fine, different content is refused. The x.tmp row would catch an
  // unpacker that writes x under that temporary name. When the program is missing, the other files
  // may already be in the version folder, so that row lists them although the install fails.
  const std::vector<Case> cases{
      {"flat, folders ignored, modes from the archive not applied",
       {{"top/", ""},
        {"top/lib/libx.so", "lib", 04777},
        {"other/dir/livekit-server", "prog", 0600},
        {"README", "read me"}},
       "",
       {"README", "libx.so", "livekit-server"}},
      {"equal duplicates land once", {{"a/x.txt", "same"}, {"b/x.txt", "same"}, {"c/livekit-server", "p"}}, "",
       {"livekit-server", "x.txt"}},
      {"names that differ by a suffix", {{"x.tmp", "1"}, {"x", "2"}, {"livekit-server", "p"}}, "",
       {"livekit-server", "x", "x.tmp"}},
      {"conflicting duplicates", {{"a/x.txt", "one"}, {"b/x.txt", "two"}, {"livekit-server", "p"}},
       "archive has conflicting files named x.txt " + em + " refusing (ambiguous bundle)"},
      {"program missing", {{"a/other", "o"}}, "archive did not contain dist/livekit-server", {"other"}},
      {"symbolic links are skipped", {{"evil", "/etc/passwd", 0120777}, {"livekit-server", "p"}}, "",
       {"livekit-server"}},
      {"a dot-dot entry", {{"a/..", "x"}, {"livekit-server", "p"}}, "zip: unsafe entry name \"a/..\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::TempDir dir("qv-comp");
    const auto zip = make_zip(c.entries);
    const auto r = install_component(entry_for_asset(zip), zip, dir.path(), 3);
    const auto version_dir = dir / "voice/bin/livekit/1.9.0";
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, version_dir / "livekit-server");
      EXPECT_EQ(mode_of(*r), 0755u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
      // A failed install must not make its version active, even if it left files behind.
      EXPECT_EQ(said(current_version(dir.path(), "livekit")), "none");
    }
    // Rows without a list do not look into the folder, which may not exist after an early refusal;
    // the iterator would throw on that.
    if (!c.files.empty()) {
      std::vector<std::string> names;
      for (const auto& f : fs::directory_iterator(version_dir)) {
        names.push_back(f.path().filename().string());
        // The program alone is executable. The library's 04777 from the archive must have become
        // 0644 here.
        if (f.path().filename() != "livekit-server") {
          EXPECT_EQ(mode_of(f.path()), 0644u) << f.path();
        }
      }
      // A folder is listed in no fixed order. Sorting goes by bytes, so the expected lists have
      // capitals first, as with README.
      std::sort(names.begin(), names.end());
      EXPECT_EQ(names, c.files);
    }
  }
}

// Calls extract_member directly, which lets each check set its own limits. The calls share one
// folder, so later ones also write over files from earlier ones.
TEST(ComponentInstall, DamagedAndOversizedArchives) {
  support::TempDir dir("qv-comp");
  const auto version_dir = dir / "v";
  fs::create_directories(version_dir);
  const auto extract = [&](const std::string& zip, ExtractLimits limits = {}) {
    return extract_member(zip, "livekit-server", "https://x/a.zip", version_dir, limits);
  };

  // A stored entry whose bytes no longer match its CRC.
  auto corrupted = make_zip({{"livekit-server", "CONTENT-TO-DAMAGE", std::nullopt, true}});
  // Works only because the entry is stored uncompressed. One byte changes and the length does not,
  // so the archive still opens and the CRC alone is wrong.
  corrupted[corrupted.find("CONTENT-TO-DAMAGE")] = 'X';
  const auto crc = extract(corrupted);
  ASSERT_FALSE(crc);
  EXPECT_EQ(crc.error(), "CRC error");

  auto nul = make_zip({{"dir/abcXdef", "n"}, {"livekit-server", "p"}});
  // The name stands both in the entry's own header and in the central directory, so each copy is
  // changed. Position 7 is the X, and a swap of equal length leaves the archive's offsets right.
  // libzip takes names as C strings, so such a name cannot be added directly.
  for (auto at = nul.find("dir/abcXdef"); at != std::string::npos; at = nul.find("dir/abcXdef"))
    nul[at + 7] = '\0';
  EXPECT_EQ(extract(nul).error(), "zip: an entry name holds a NUL byte");

  EXPECT_TRUE(extract("not a zip").error().starts_with("zip: "));
  const auto many = make_zip({{"a", "1"}, {"b", "2"}, {"livekit-server", "3"}});
  // The limits are the number of entries and then the bytes, and both are inclusive: three entries
  // pass with 3 and fail with 2.
  EXPECT_TRUE(extract(many, {3, 1000}));
  EXPECT_EQ(extract(many, {2, 1000}).error(), "zip: archive has more than 2 entries");
  const auto big = make_zip({{"a", std::string(600, 'a')}, {"livekit-server", std::string(600, 'b')}});
  // The sizes are added up after unpacking: 600 and 600 make 1200, which just passes here and
  // exceeds 1000 below. Neither file is over 1000 alone, and the archive itself is far smaller, as
  // repeated letters compress well.
  EXPECT_TRUE(extract(big, {10, 1200}));
  EXPECT_EQ(extract(big, {10, 1000}).error(), "zip: archive content exceeds 1000 bytes");

  // Names that are not UTF-8 are read as code page 437.
  auto cp437 = make_zip({{"caf\x82", "c"}, {"livekit-server", "p"}});
  ASSERT_TRUE(extract(cp437));
  // Byte 0x82 in code page 437 is an e with an acute accent, which is C3 A9 in the UTF-8 name on
  // disk.
  EXPECT_TRUE(fs::exists(version_dir / "caf\xC3\xA9"));
}

TEST(ComponentInstall, PruningKeepsTheNewestByBytesAndTheActiveOne) {
  const auto zip = make_zip({{"livekit-server", "p"}});
  {
    support::TempDir dir("qv-comp");
    // A keep count of 0 removes nothing: all three versions are still there afterwards.
    for (const char* v : {"1.8.0", "1.9.0", "1.10.0"}) ASSERT_TRUE(install_component(entry_for_asset(zip, v), zip, dir.path(), 0));
    // Versions are ordered as text, so 1.10.0 comes before 1.8.0, because 1 sorts before 8.
    EXPECT_EQ(installed_versions(dir.path(), "livekit"), (std::vector<std::string>{"1.10.0", "1.8.0", "1.9.0"}));
    ASSERT_TRUE(install_component(entry_for_asset(zip, "1.11.0"), zip, dir.path(), 3));
    // With four folders and a count of 3, the first in text order goes. That is 1.10.0, although
    // 1.8.0 is the lower version number.
    EXPECT_EQ(installed_versions(dir.path(), "livekit"), (std::vector<std::string>{"1.11.0", "1.8.0", "1.9.0"}));
    EXPECT_EQ(said(current_version(dir.path(), "livekit")), "version 1.11.0");
  }
  {
    // Six folders, the oldest-sorting one active: two go, four stay.
    support::TempDir dir("qv-comp");
    for (const char* v : {"2.0", "3.0", "4.0", "5.0", "6.0"}) fs::create_directories(dir / "voice/bin/livekit" / v);
    std::ofstream(dir / "voice/bin/livekit/1.0/stale") << "old";
    ASSERT_TRUE(install_component(entry_for_asset(zip, "1.0"), zip, dir.path(), 3));
    // The last three in order are 4.0, 5.0 and 6.0. The active 1.0 is kept on top of the count, so
    // four remain and 2.0 and 3.0 go.
    EXPECT_EQ(installed_versions(dir.path(), "livekit"), (std::vector<std::string>{"1.0", "4.0", "5.0", "6.0"}));
    EXPECT_FALSE(fs::exists(dir / "voice/bin/livekit/1.0/stale"));  // the folder was started afresh
  }
}

}  // namespace
}  // namespace components
