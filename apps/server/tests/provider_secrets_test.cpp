/*
 * Checks the storage of provider tokens against real folders, file modes and links in temporary
 * directories. Most tests run one cycle: a set call stores a token as a JSON file in a secrets
 * folder, then the status, the file reader and the auth headers are asked what they make of it.
 * Other tests put a file, folder or link in place by hand first, and expect a refusal or a status
 * that names the trouble. The exact wording of messages is compared, so a changed text in the code
 * under test needs the same change here.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <expected>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>

#include <fmt/core.h>

#include "catalog/provider_secrets.hpp"
#include "catalog/uex.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace provider_secrets {
namespace {

using Headers = uex::HeaderList;

// Binary mode keeps the bytes as they are, so the comparison covers line breaks too. A file that
// cannot be opened gives an empty string, the same as an empty file.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Uses lstat, so a link is looked at itself and not what it points to. The mask 07777 keeps the
// permission bits with setuid, setgid and sticky, and drops the file type. If lstat fails the test
// is marked as failed and the zeroed struct gives mode 0.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

const std::string token_error = "token must be a single non-empty line of at most 512 characters";
const std::string version_error = "clientVersion must be a short token without whitespace";

TEST(ProviderSecrets, TokenAndClientVersionRules) {
  // An empty error means the set must succeed; any other text is the exact message the refusal
  // must carry.
  struct Case {
    std::string name, token, version, error;
  };
  // Tells a limit in bytes from one in characters: 300 characters would fit into 512, but their
  // 600 bytes do not, and the token must be refused.
  std::string two_byte;
  for (int i = 0; i < 300; ++i) two_byte += "\xC3\xA9";  // é: 300 characters, 600 bytes
  // Both sides of each limit are listed: 512 and 513 bytes for the token, 64 and 65 for the
  // version. The literals with control characters are split in two because the "e" that follows is
  // a hex digit: "\x01en" in one piece would be read as the escape \x01e.
  const std::vector<Case> cases = {
      {"512 bytes", std::string(512, 'a'), "", ""},
      {"513 bytes", std::string(513, 'a'), "", token_error},
      {"300 two-byte characters", two_byte, "", token_error},
      {"blank inside", "tok en12345", "", token_error},
      {"tab inside", "tok\ten12345", "", token_error},
      {"control inside", "tok\x01" "en12345", "", token_error},
      {"C1 control inside", "tok\xC2\x80" "en12345", "", token_error},
      {"only blanks", "  \n", "", token_error},
      {"trailing line break", "tok_ABCDEFGH1234\n", "", ""},
      {"version 64 bytes", "tok_ABCDEFGH1234", std::string(64, 'v'), ""},
      {"version 65 bytes", "tok_ABCDEFGH1234", std::string(65, 'v'), version_error},
      {"version with blank", "tok_ABCDEFGH1234", "2 0", version_error},
  };
  for (const auto& c : cases) {
    support::TempDir dir;
    // Not created here, so that its absence after a refusal shows that the set stopped before
    // touching the disk.
    const auto secrets = dir / "secrets";
    const auto r = set_provider_secret(secrets, "uex", c.token, c.version, "2026-01-02T03:04:05Z");
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_TRUE(r->configured) << c.name;
      const auto file = read_secret_file(secrets, "uex");
      ASSERT_TRUE(file) << c.name;
      // The expected token ends at the first line break. Without one, find gives npos and substr
      // keeps the whole token.
      EXPECT_EQ(file->token, c.token.substr(0, c.token.find('\n'))) << c.name;
      EXPECT_EQ(file->client_version, c.version) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
      EXPECT_FALSE(std::filesystem::exists(secrets)) << c.name << ": a refused value changes nothing";
    }
  }
}

TEST(ProviderSecrets, SetWritesAPrivateCompactFileAndStatusHidesTheToken) {
  support::TempDir dir;
  const auto secrets = dir / "secrets";
  std::filesystem::create_directory(secrets);
  ::chmod(secrets.c_str(), 0755);  // widened by hand: narrowed again on the next set
  // Blanks and the line break around both values must be gone from the status and from the file
  // checked below.
  const auto r = set_provider_secret(secrets, "uex", " tok_ABCDEFGH1234\n", " 2.0 ", "2026-01-02T03:04:05Z");
  ASSERT_TRUE(r) << r.error();
  // The status carries only the last four characters of the token, as the hint "1234". Doubled
  // braces are fmt's escape for single ones. The owner is the effective uid of the test process,
  // so the expected text is built at run time.
  EXPECT_EQ(write_status_text(*r),
            fmt::format(R"({{"providerId":"uex","configured":true,"clientVersion":"2.0","setAt":"2026-01-02T03:04:05Z",)"
                        R"("hint":"1234","protection":"posix mode (protected, only this service's account): 0600 owner uid {}"}})",
                        ::geteuid()));
  EXPECT_EQ(mode_of(secrets), 0700u);
  EXPECT_EQ(mode_of(secrets / "uex.json"), 0600u);
  EXPECT_EQ(slurp(secrets / "uex.json"),
            R"({"token":"tok_ABCDEFGH1234","client_version":"2.0","set_at":"2026-01-02T03:04:05Z"})");
  // The temporary name must be free again once the set has finished.
  EXPECT_FALSE(std::filesystem::exists(secrets / "uex.json.tmp"));
  // Status read back from disk must agree with what the set returned, field for field.
  EXPECT_EQ(write_status_text(provider_secret_status(secrets, "uex")), write_status_text(*r));

  // A file opened up by hand is reported, not hidden.
  ::chmod((secrets / "uex.json").c_str(), 0644);
  EXPECT_EQ(provider_secret_status(secrets, "uex").protection,
            fmt::format("posix mode (NOT RESTRICTED - group or others have access): 0644 owner uid {}", ::geteuid()));

  const auto cleared = clear_provider_secret(secrets, "uex");
  ASSERT_TRUE(cleared) << cleared.error();
  EXPECT_EQ(write_status_text(*cleared),
            R"({"providerId":"uex","configured":false,"clientVersion":"","setAt":"","hint":"","protection":""})");
  EXPECT_FALSE(std::filesystem::exists(secrets / "uex.json"));
  EXPECT_TRUE(clear_provider_secret(secrets, "uex")) << "clearing a provider without a token is fine";
}

TEST(ProviderSecrets, OnlyKeyedProvidersHoldTokens) {
  support::TempDir dir;
  // Ids are matched exactly: another case, a trailing blank or an empty id is as unknown as a
  // provider that takes no key.
  for (const std::string id : {"scwiki", "UEX", "uex ", ""}) {
    const auto set = set_provider_secret(dir.path(), id, "tok_ABCDEFGH1234", "", "t");
    ASSERT_FALSE(set) << id;
    EXPECT_EQ(set.error(), fmt::format("{} is not a keyed provider", id));
    const auto cleared = clear_provider_secret(dir.path(), id);
    ASSERT_FALSE(cleared) << id;
    EXPECT_EQ(cleared.error(), set.error());
    // Asking for the status is no error for an unknown id: it comes back unconfigured, with the id
    // echoed and no protection text.
    const auto status = provider_secret_status(dir.path(), id);
    EXPECT_EQ(status.providerId, id);
    EXPECT_FALSE(status.configured);
    EXPECT_EQ(status.protection, "");
  }
  // A file named like an unkeyed provider is never read.
  std::ofstream(dir / "scwiki.json") << R"({"token":"tok_ABCDEFGH1234"})";
  EXPECT_FALSE(read_secret_file(dir.path(), "scwiki"));
}

TEST(ProviderSecrets, HintCountsCharacters) {
  EXPECT_EQ(token_hint("abcdefg"), "");
  // Eight characters are the least that give a hint; with seven, the line above expects none.
  // Blanks and line breaks around the token are not counted.
  EXPECT_EQ(token_hint("abcdefgh"), "efgh");
  EXPECT_EQ(token_hint("  abcdefgh\n"), "efgh");
  EXPECT_EQ(token_hint("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"), "");  // 7 characters, 14 bytes
  // Eight characters in 12 bytes. The last four characters are é, é, x and €, which take 8 bytes;
  // cutting by bytes would leave only "x€".
  EXPECT_EQ(token_hint("abcd\xC3\xA9\xC3\xA9x\xE2\x82\xAC"), "\xC3\xA9\xC3\xA9x\xE2\x82\xAC");
}

// Lenient with keys, but a file that is not the object it is written as
// (an array by position among them) holds no token.
TEST(ProviderSecrets, ReadingIsLenientButRefusesAmbiguousFiles) {
  struct Case {
    std::string name, text;
    bool configured;
    std::string version, set_at;
  };
  // The version and time are expected only where a token is found; a file without a usable token
  // gives neither, even if it has a client_version. A repeated key is refused although the first
  // value alone would do.
  const std::vector<Case> cases = {
      {"token only", R"({"token":"tok_ABCDEFGH1234"})", true, "", ""},
      {"other keys skipped", R"({"x":1,"token":"tok_ABCDEFGH1234","set_at":"s","client_version":"v"})", true, "v", "s"},
      {"array form", R"(["tok_ABCDEFGH1234","v","s"])", false, "", ""},
      {"array form after white space", "\n [\"tok_ABCDEFGH1234\"]", false, "", ""},
      {"trailing white space", "{\"token\":\"tok_ABCDEFGH1234\"}\n ", true, "", ""},
      {"key twice", R"({"token":"tok_ABCDEFGH1234","token":"other"})", false, "", ""},
      {"trailing text", R"({"token":"tok_ABCDEFGH1234"} x)", false, "", ""},
      {"not JSON", "tok_ABCDEFGH1234", false, "", ""},
      {"blank token", R"({"token":"   "})", false, "", ""},
      {"no token", R"({"client_version":"v"})", false, "", ""},
  };
  for (const auto& c : cases) {
    support::TempDir dir;
    const auto file = dir / "uex.json";
    // The unnamed stream is closed at the end of the statement, so the text is on disk before the
    // status is read.
    std::ofstream(file) << c.text;
    ::chmod(file.c_str(), 0600);
    const auto status = provider_secret_status(dir.path(), "uex");
    EXPECT_EQ(status.configured, c.configured) << c.name;
    EXPECT_EQ(status.clientVersion, c.version) << c.name;
    EXPECT_EQ(status.setAt, c.set_at) << c.name;
    // A file that is there but holds no token is said so.
    const auto mode = fmt::format("posix mode (protected, only this service's account): 0600 owner uid {}", ::geteuid());
    const auto no_token = mode + "; " + file.string() + " is there but holds no token";
    EXPECT_EQ(status.protection, c.configured ? mode : no_token) << c.name;
    // Headers and status must agree: there is something to send exactly when the status says
    // configured.
    EXPECT_EQ(provider_auth_headers(dir.path(), "uex").empty(), !c.configured) << c.name;
  }
}

// A token file that is there but cannot be read, or cannot be looked at
// for its folder, is named in the status, which never fails; a sync run gets
// no token from it.
TEST(ProviderSecrets, ATokenFileThatCannotBeReadIsNamed) {
  // Each put builds one obstacle at the token file's path, inside a secrets folder that the loop
  // has just created.
  const struct {
    const char* label;
    std::function<void(const std::filesystem::path& at)> put;
    std::string before, after;  // the path between
    bool by_mode = false;       // root searches any folder: an ordinary user looks
  } cases[] = {
      {"far too large",
       [](const std::filesystem::path& at) {
         // The token itself is well formed, so only the size can be the reason to refuse. 35 bytes
         // before the padding, 70 * 1024 = 71680 of padding and 2 to close make the 71717 in the
         // message.
         std::ofstream(at) << R"({"token":"tok_ABCDEFGH1234","pad":")" + std::string(70 * 1024, 'x') + "\"}";
         ::chmod(at.c_str(), 0600);
       },
       fmt::format("posix mode (protected, only this service's account): 0600 owner uid {}; ", ::geteuid()),
       " is 71717 bytes, far more than a token file ever holds (at most 65536), so it is not read"},
      {"a folder", [](const std::filesystem::path& at) { std::filesystem::create_directory(at); },
       "posix mode: could not be read; ", " is a folder, not a file"},
      {"a file where its folder is",
       [](const std::filesystem::path& at) {
         // The folder is still empty here, so a plain remove works, and a file can then take its
         // name.
         std::filesystem::remove(at.parent_path());
         std::ofstream(at.parent_path()) << R"({"token":"tok_ABCDEFGH1234"})";
       },
       "posix mode: could not be read; ", ": Not a directory"},
      {"a sound file in a folder not searchable",
       [](const std::filesystem::path& at) {
         // The file has to be written and given its mode first: once the folder loses its search
         // bit, an ordinary user can no longer reach what is inside.
         std::ofstream(at) << R"({"token":"tok_ABCDEFGH1234"})";
         ::chmod(at.c_str(), 0600);
         ::chmod(at.parent_path().c_str(), 0600);
       },
       "posix mode: could not be read; ", ": Permission denied", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    support::TempDir dir;
    const auto secrets = dir / "secrets";
    std::filesystem::create_directory(secrets);
    c.put(secrets / "uex.json");
    // Packs the configured flag, the protection text and the number of headers into one string, so
    // that the result has the same form whether or not it is run as an ordinary user.
    const auto look = [&] {
      const auto status = provider_secret_status(secrets, "uex");
      return fmt::format("{} {} {}", status.configured, status.protection, provider_auth_headers(secrets, "uex").size());
    };
    const std::expected<std::string, std::string> said =
        c.by_mode ? support::as_ordinary_user(dir.path(), look) : look();
    // Only the switch to an ordinary user can end up here, as a direct look yields a value. The
    // case is reported and passed over, and the loop goes on; GTEST_SKIP would leave the whole
    // test.
    if (!said) {
      std::cout << "[ skipped  ] " << c.label << ": " << said.error() << "\n";
      continue;
    }
    EXPECT_EQ(*said, fmt::format("false {}{}{} 0", c.before, (secrets / "uex.json").string(), c.after));
  }
}

TEST(ProviderSecrets, AuthHeadersPerProvider) {
  support::TempDir dir;
  ASSERT_TRUE(set_provider_secret(dir.path(), "uex", "tok_ABCDEFGH1234", "2.0", "t"));
  // The version is stored for this provider too, but its headers below must not carry it.
  ASSERT_TRUE(set_provider_secret(dir.path(), "fleetyards", "fy_ABCDEFGH5678", "9.9", "t"));
  EXPECT_EQ(provider_auth_headers(dir.path(), "uex"),
            (Headers{{"authorization", "Bearer tok_ABCDEFGH1234"}, {"x-client-version", "2.0"}}));
  EXPECT_EQ(provider_auth_headers(dir.path(), "fleetyards"), (Headers{{"authorization", "Bearer fy_ABCDEFGH5678"}}));
  // A second set replaces the whole entry: the empty version removes the 2.0 stored before, and
  // its header goes with it.
  ASSERT_TRUE(set_provider_secret(dir.path(), "uex", "tok_ABCDEFGH1234", "", "t"));
  EXPECT_EQ(provider_auth_headers(dir.path(), "uex"), (Headers{{"authorization", "Bearer tok_ABCDEFGH1234"}}));
  EXPECT_TRUE(provider_auth_headers(dir.path(), "scwiki").empty());
}

TEST(ProviderSecrets, PlantedLinksAreNeverFollowed) {
  support::TempDir dir;
  const auto secrets = dir / "secrets";
  std::filesystem::create_directory(secrets);
  const auto victim = dir / "victim";
  std::ofstream(victim) << "keep";
  ::chmod(victim.c_str(), 0644);

  // A link at the temporary name is removed, and the token goes into a new file.
  std::filesystem::create_symlink(victim, secrets / "uex.json.tmp");
  ASSERT_TRUE(set_provider_secret(secrets, "uex", "tok_ABCDEFGH1234", "", "t"));
  EXPECT_EQ(slurp(victim), "keep");
  // A chmod through the link would have turned this into 0600.
  EXPECT_EQ(mode_of(victim), 0644u);
  // Had the link been kept and moved into place, the token file would now be a link to the victim.
  EXPECT_FALSE(std::filesystem::is_symlink(secrets / "uex.json"));

  // A link at the token file's name is refused before anything is written.
  std::filesystem::remove(secrets / "uex.json");
  std::filesystem::create_symlink(victim, secrets / "uex.json");
  const auto at_file = set_provider_secret(secrets, "uex", "tok_ABCDEFGH1234", "", "t");
  ASSERT_FALSE(at_file);
  EXPECT_EQ(at_file.error(), fmt::format("file protection: {} is a symbolic link or not a regular file, so nothing was changed",
                                         (secrets / "uex.json").string()));
  EXPECT_EQ(slurp(victim), "keep");
  const auto linked = provider_secret_status(secrets, "uex");
  EXPECT_FALSE(linked.configured) << "a link is never read as a token file";
  EXPECT_EQ(linked.protection,
            fmt::format("posix mode: could not be read; {} is a link to {}, and a token file is never read through a link",
                        (secrets / "uex.json").string(), victim.string()));
  EXPECT_TRUE(provider_auth_headers(secrets, "uex").empty());

  // A secrets folder that is a link is refused.
  std::filesystem::create_directory(dir / "elsewhere");
  std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "linked");
  const auto at_dir = set_provider_secret(dir / "linked", "uex", "tok_ABCDEFGH1234", "", "t");
  ASSERT_FALSE(at_dir);
  EXPECT_EQ(at_dir.error(), fmt::format("file protection: {} is a symbolic link or not a directory, so nothing was changed",
                                        (dir / "linked").string()));
  // Even a refused set must leave nothing behind in the folder the link points to.
  EXPECT_TRUE(std::filesystem::is_empty(dir / "elsewhere"));
}

TEST(ProviderSecrets, ATemporaryFileInTheWayStopsTheSetAndKeepsTheOldToken) {
  support::TempDir dir;
  ASSERT_TRUE(set_provider_secret(dir.path(), "uex", "tok_OLDOLDOLD1111", "", "t"));
  // A folder cannot be unlinked: it stays in the way.
  std::filesystem::create_directory(dir / "uex.json.tmp");
  const auto r = set_provider_secret(dir.path(), "uex", "tok_NEWNEWNEW2222", "", "t");
  ASSERT_FALSE(r);
  // Only the start is compared, because the text in the parentheses gives the cause of the failed
  // removal.
  EXPECT_TRUE(r.error().starts_with(fmt::format("{} is in the way and could not be removed (", (dir / "uex.json.tmp").string())))
      << r.error();
  // The earlier token must survive a set that fails partway.
  EXPECT_EQ(read_secret_file(dir.path(), "uex")->token, "tok_OLDOLDOLD1111");
}

}  // namespace
}  // namespace provider_secrets
