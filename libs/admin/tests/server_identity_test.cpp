/*
 * Checks how a server identity is cleaned, written, read back and stored. The first tests call the
 * free functions directly: sanitizing, the image data URL check, the three written forms and the
 * file reader. The store tests then run the same steps together, as load reads and cleans
 * server.json and replace cleans, writes the file and updates what current() returns. Every store
 * test that touches disk works in its own temporary folder, and reloading through a second store
 * shows what really reached the file.
 */
#include "admin/server_identity.hpp"

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "support/temp_dir.hpp"
#include "wire/writer.hpp"

namespace fs = std::filesystem;

namespace {

// One character in four UTF-8 bytes, so a limit counted in bytes and one counted in characters
// give different results.
const std::string leopard = "\xF0\x9F\x90\x86";

// Appends whole units, so multi-byte characters are never split; n of 0 gives an empty string.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// ASSERT_TRUE returns from the enclosing function, so this helper must return void, and a failed
// write ends the helper but not the calling test.
void write_text(const fs::path& p, const std::string& bytes) {
  ASSERT_TRUE(common::write_atomic(p, bytes).has_value());
}

TEST(ServerIdentity, DefaultIdentity) {
  const auto id = admin::ServerIdentity::default_identity();
  EXPECT_EQ(id.name, "Quorvane Server");
  EXPECT_EQ(id.icon, leopard);
  // Later tests rely on this equality when they use ServerIdentity{} as the expected default.
  EXPECT_EQ(id, admin::ServerIdentity{});
  EXPECT_TRUE(id.description.empty() && id.accent.empty() && id.welcome.empty() && id.rules.empty() &&
              id.landing_channel_id.empty() && id.icon_image.empty() && id.banner_image.empty());
}

TEST(ServerIdentity, CleaningCutsTrimsAndRestoresDefaults) {
  admin::ServerIdentity in;
  // Trimming has to come before the cut: cutting to 60 first would keep the two spaces and leave
  // 58 letters instead of 60.
  in.name = "  " + repeat("n", 61) + "\t";
  in.description = repeat("\xC3\xA9", 300);                  // 300 two-byte characters: kept whole
  in.icon = "\xE3\x80\x80" + repeat(leopard, 9) + "\n";    // ideographic space trimmed, 9 cut to 8
  in.accent = repeat("a", 17);
  in.welcome = repeat("w", 1001);
  // These are 12,003 bytes, and the expected 4000 characters still take 12,000, so the limit
  // counts characters.
  in.rules = repeat("\xE2\x82\xAC", 4001);
  in.landing_channel_id = repeat("c", 65);
  const auto out = admin::sanitize_server_identity(in);
  EXPECT_EQ(out.name, repeat("n", 60));
  EXPECT_EQ(out.description, repeat("\xC3\xA9", 300));
  EXPECT_EQ(out.icon, repeat(leopard, 8));
  EXPECT_EQ(out.accent, repeat("a", 16));
  EXPECT_EQ(out.welcome, repeat("w", 1000));
  EXPECT_EQ(out.rules, repeat("\xE2\x82\xAC", 4000));
  EXPECT_EQ(out.landing_channel_id, repeat("c", 64));

  // Whitespace-only text trims to nothing; name and icon then fall back to their defaults, while
  // description may stay empty.
  admin::ServerIdentity blank;
  blank.name = "    ";
  blank.icon = "  ";
  blank.description = "  \n ";
  const auto restored = admin::sanitize_server_identity(blank);
  EXPECT_EQ(restored.name, "Quorvane Server");
  EXPECT_EQ(restored.icon, leopard);
  EXPECT_EQ(restored.description, "");
}

TEST(ServerIdentity, ImageDataUrls) {
  // The 14-character payload is not a multiple of four yet is expected to pass, so base64 grouping
  // is not required.
  const std::string png = "data:image/png;base64,iVBORw0KGgo+/=";
  struct Case {
    std::string in;
    std::size_t limit;
    std::string out;
  };
  // The prefix is 22 bytes and counts toward the limit: 65,514 payload characters reach exactly
  // 65,536 and pass, one more gives an empty result.
  const std::string big_prefix = "data:image/gif;base64,";
  const std::vector<Case> cases{
      {png, 65'536, png},
      {" \n" + png + "  ", 65'536, png},
      {"data:image/PNG;base64,AAAA", 65'536, "data:image/PNG;base64,AAAA"},
      {"DATA:IMAGE/JPEG;BASE64,AAAA", 65'536, "DATA:IMAGE/JPEG;BASE64,AAAA"},
      {"data:image/jpg;base64,AAAA", 65'536, "data:image/jpg;base64,AAAA"},
      {"data:image/webp;base64,AAAA", 65'536, "data:image/webp;base64,AAAA"},
      {"data:image/svg+xml;base64,AAAA", 65'536, ""},
      {"data:image/png;base64,", 65'536, ""},
      {"data:image/png;base64,AA AA", 65'536, ""},
      {"data:image/png;base64,AA%3D", 65'536, ""},
      {"data:image/png,AAAA", 65'536, ""},
      {"javascript:alert(1)", 65'536, ""},
      {"", 65'536, ""},
      {big_prefix + std::string(65'536 - big_prefix.size(), 'A'), 65'536,
       big_prefix + std::string(65'536 - big_prefix.size(), 'A')},
      {big_prefix + std::string(65'537 - big_prefix.size(), 'A'), 65'536, ""},
  };
  // The message shows at most 40 characters, since the boundary cases run to 64 KiB.
  for (const auto& c : cases) EXPECT_EQ(admin::check_image_data_url(c.in, c.limit), c.out) << c.in.substr(0, 40);

  admin::ServerIdentity id;
  // One byte over the icon's limit. The same URL is kept as a banner, so each field must be
  // checked against its own limit.
  id.icon_image = big_prefix + std::string(65'537 - big_prefix.size(), 'A');
  id.banner_image = id.icon_image;  // within the banner's 262,144 bytes
  const auto out = admin::sanitize_server_identity(id);
  EXPECT_EQ(out.icon_image, "");
  EXPECT_EQ(out.banner_image, id.banner_image);
  id.banner_image = big_prefix + std::string(262'145 - big_prefix.size(), 'A');
  EXPECT_EQ(admin::sanitize_server_identity(id).banner_image, "");
}

TEST(ServerIdentity, WrittenForms) {
  admin::ServerIdentity id;
  id.name = "Alpha \"Base\"";
  id.accent = "#ff8800";
  id.landing_channel_id = "ch-1";
  EXPECT_EQ(admin::write_server_identity_pretty(id),
            "{\n"
            "  \"name\": \"Alpha \\\"Base\\\"\",\n"
            "  \"description\": \"\",\n"
            "  \"icon\": \"" + leopard + "\",\n"
            "  \"accent\": \"#ff8800\",\n"
            "  \"welcome\": \"\",\n"
            "  \"rules\": \"\",\n"
            "  \"landingChannelId\": \"ch-1\",\n"
            "  \"iconImage\": \"\",\n"
            "  \"bannerImage\": \"\"\n"
            "}");
  EXPECT_EQ(admin::write_server_identity_json(id),
            R"({"name":"Alpha \"Base\"","description":"","icon":")" + leopard +
                R"(","accent":"#ff8800","welcome":"","rules":"","landingChannelId":"ch-1","iconImage":"","bannerImage":""})");
  // The value form orders its keys alphabetically, unlike the two text forms, which start with
  // name.
  EXPECT_EQ(wire::to_text(admin::write_server_identity_value(id)),
            R"({"accent":"#ff8800","bannerImage":"","description":"","icon":")" + leopard +
                R"(","iconImage":"","landingChannelId":"ch-1","name":"Alpha \"Base\"","rules":"","welcome":""})");
}

TEST(ServerIdentity, FileReader) {
  admin::ServerIdentity named;
  named.name = "Outpost";
  struct Case {
    std::string text;
    std::optional<admin::ServerIdentity> expected;  // none: the read fails
  };
  // Unknown keys are skipped even when nested, and trailing whitespace is accepted. A null, a
  // wrong type, a repeated key, a byte order mark or leftover text fails the whole read instead of
  // giving a partial identity.
  const std::vector<Case> cases{
      {"{}", admin::ServerIdentity{}},
      {R"({"name":"Outpost"})", named},
      {R"({"name":"Outpost","extra":{"deep":[[1,{"x":null}]]}})", named},
      {"{\"name\":\"Outpost\"}\n   \r\n\t", named},
      {R"(["Outpost"])", std::nullopt},
      {"[]", std::nullopt},
      {R"({"name":"Outpost","icon":null})", std::nullopt},
      {R"({"name":5})", std::nullopt},
      {R"({"name":"Outpost"} x)", std::nullopt},
      {R"({"name":"Outpost","name":"Again"})", std::nullopt},
      {"\xEF\xBB\xBF{}", std::nullopt},
      {R"(["a","b","c","d","e","f","g","h","i","j"])", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto read = admin::read_server_identity_file(c.text);
    if (c.expected) {
      // The streamed error() is evaluated only when the assertion fails, which is when read holds
      // an error; the assertion also guards the dereference below.
      ASSERT_TRUE(read.has_value()) << c.text << ": " << read.error().text();
      EXPECT_EQ(*read, *c.expected) << c.text;
    } else {
      EXPECT_FALSE(read.has_value()) << c.text;
    }
  }
  // Only ever written as an object: an array is not taken by position.
  const auto array = admin::read_server_identity_file(R"( ["Outpost","description"])");
  ASSERT_FALSE(array.has_value());
  // The bracket is the second character of the text, yet the reported column is 1.
  EXPECT_EQ(array.error().text(), "invalid type: sequence, expected struct ServerIdentity at line 1 column 1");
  const auto trailing = admin::read_server_identity_file(R"({"name":"Outpost"} x)");
  EXPECT_EQ(trailing.error().message, "trailing characters");
  EXPECT_TRUE(trailing.error().has_position());
  // The reader fills in missing fields but does not clean: the empty icon stays empty here,
  // whereas sanitizing would restore the default.
  const auto empty_icon = admin::read_server_identity_file(R"({"icon":""})");
  ASSERT_TRUE(empty_icon.has_value());
  EXPECT_EQ(empty_icon->name, "Quorvane Server");
  EXPECT_EQ(empty_icon->icon, "");
}

TEST(ServerIdentityStore, LoadCleansValidFilesAndFallsBackOnBadOnes) {
  struct Case {
    std::string text;
    std::string name;
  };
  const std::vector<Case> cases{
      {R"({"name":")" + repeat("z", 70) + R"("})", repeat("z", 60)},
      {R"({"name":"Outpost","unknown":1})", "Outpost"},
      {R"({"name":"  "})", "Quorvane Server"},
      {R"({"name":5})", "Quorvane Server"},
      {R"(["Outpost","description"])", "Quorvane Server"},
      {R"({"name":"Outpost"}})", "Quorvane Server"},
      {"{\"name\":\"\xff\"}", "Quorvane Server"},
      {"", "Quorvane Server"},
  };
  for (const auto& c : cases) {
    // A fresh folder for each case, so no case can see the file of the one before.
    support::TempDir dir;
    write_text(dir / "server.json", c.text);
    const auto store = admin::ServerIdentityStore::load(dir.path());
    EXPECT_EQ(store->current().name, c.name) << c.text;
    // In the first case the file keeps all 70 letters while current() holds 60, so memory and file
    // may differ until the next replace.
    EXPECT_EQ(common::read_file(dir / "server.json").value(), c.text) << "load never rewrites the file";
  }
  support::TempDir empty;
  EXPECT_EQ(admin::ServerIdentityStore::load(empty.path())->current(), admin::ServerIdentity{});
  EXPECT_FALSE(fs::exists(empty / "server.json"));
}

TEST(ServerIdentityStore, ReplacePersistsAcrossReload) {
  support::TempDir dir;
  const auto data = dir / "data";  // created by the first replace
  auto store = admin::ServerIdentityStore::load(data);
  admin::ServerIdentity next;
  next.name = " Outpost ";
  next.welcome = "Hello";
  // A refused image does not fail the replace; the field is stored empty.
  next.icon_image = "data:image/svg+xml;base64,AAAA";
  const auto stored = store->replace(next);
  ASSERT_TRUE(stored.has_value()) << stored.error();
  EXPECT_EQ(stored->name, "Outpost");
  EXPECT_EQ(stored->icon_image, "");
  EXPECT_EQ(store->current(), *stored);
  // The file holds the cleaned identity in the pretty form, byte for byte, not the identity passed
  // in.
  EXPECT_EQ(common::read_file(data / "server.json").value(), admin::write_server_identity_pretty(*stored));
  EXPECT_FALSE(fs::exists(data / "server.json.tmp"));

  EXPECT_EQ(admin::ServerIdentityStore::load(data)->current(), *stored);

  // The body replaces the whole identity: fields left out go back to defaults.
  ASSERT_TRUE(store->replace(admin::ServerIdentity{}).has_value());
  EXPECT_EQ(admin::ServerIdentityStore::load(data)->current(), admin::ServerIdentity{});
}

TEST(ServerIdentityStore, WriteErrorKeepsTheOldIdentity) {
  // Unwritable targets that hold even for a privileged user: the data folder
  // replaced by a plain file, and "server.json" replaced by a folder.
  for (int variant = 0; variant < 2; ++variant) {
    support::TempDir dir;
    const auto data = dir / "data";
    fs::create_directories(data);
    write_text(data / "server.json", R"({"name":"Before"})");
    auto store = admin::ServerIdentityStore::load(data);
    ASSERT_EQ(store->current().name, "Before");
    if (variant == 0) {
      // The folder must go first, because the plain file takes over its name.
      fs::remove_all(data);
      write_text(data, "not a folder");
    } else {
      fs::remove(data / "server.json");
      // The inner folder keeps the target non-empty, so a plain remove could not clear it out of
      // the way either.
      fs::create_directories(data / "server.json" / "inner");
    }
    admin::ServerIdentity next;
    next.name = "After";
    const auto result = store->replace(next);
    ASSERT_FALSE(result.has_value()) << variant;
    EXPECT_FALSE(result.error().empty());
    // Memory may change only after the write has succeeded; otherwise current() would already say
    // "After".
    EXPECT_EQ(store->current().name, "Before") << variant;
  }
}

TEST(ServerIdentityStore, InMemoryStoreWritesNoFile) {
  support::TempDir dir;
  // With an empty path, replace still succeeds and current() follows it.
  admin::ServerIdentityStore store{fs::path{}};
  admin::ServerIdentity next;
  next.name = "Memory";
  ASSERT_TRUE(store.replace(next).has_value());
  EXPECT_EQ(store.current().name, "Memory");
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// Which of the 100 replacements comes last is left open; only agreement is checked. If the file
// write and the memory update were not one step, writer A could write the file, B could do both,
// and A could then update memory, leaving B on disk and A in memory.
TEST(ServerIdentityStore, ConcurrentReplacementsLeaveFileAndMemoryAlike) {
  support::TempDir dir;
  auto store = admin::ServerIdentityStore::load(dir.path());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&store, t] {
      for (int i = 0; i < 25; ++i) {
        admin::ServerIdentity id;
        id.name = "writer-" + std::to_string(t) + "-" + std::to_string(i);
        // A failure here returns from the lambda, ending this writer's loop while the other
        // threads carry on.
        ASSERT_TRUE(store->replace(id).has_value());
        (void)store->current();
      }
    });
  // All writers must finish before the comparison, or a replace could fall between the reload and
  // current().
  for (auto& th : threads) th.join();
  EXPECT_EQ(admin::ServerIdentityStore::load(dir.path())->current(), store->current());
}

}  // namespace
