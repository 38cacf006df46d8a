// The mark of an unfinished restore, and the file a failed copy names.

#include "admin/restore_mark.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "admin/backup.hpp"
#include "admin/data_folder.hpp"
#include "support/process.hpp"
#include "support/refused_looks.hpp"
#include "support/temp_dir.hpp"

namespace restore_mark_test {

namespace fs = std::filesystem;

void put_text(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

TEST(RestoreMark, IsReadBackAndAnyOtherTextIsAnError) {
  support::TempDir dir;
  const fs::path data = dir.path();
  const auto none = admin::read_restore_mark(data);
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(none->has_value());

  const fs::path path = data / admin::restore_mark_file;
  const admin::RestoreMark mark{"host-backup-12", ".restore-aside-34", 39, 123456};
  put_text(path, admin::restore_mark_text(mark));
  const auto read = admin::read_restore_mark(data);
  ASSERT_TRUE(read && *read) << (read ? "none" : read.error());
  EXPECT_EQ(**read, mark);

  // A mark that cannot be read tells nothing of the folder: an error, never
  // "no restore under way". Every field is there, so that only the names are
  // at fault: none may lead out of "backups", and each must be of its kind,
  // or a listed backup would be removed as the safety copy.
  const auto with_names = [](const std::string& backup, const std::string& aside) {
    return admin::restore_mark_text({backup, aside, 3, 300});
  };
  const std::string bad[] = {
      "",
      R"({"backup":"host-backup-12")",
      "not json at all",
      with_names("../../etc", ".restore-aside-1"),
      with_names("host-backup-1", "a/b"),
      with_names("host-backup-1", ".."),
      with_names("host-backup-1", "."),
      with_names("..", ".restore-aside-1"),
      with_names(".", ".restore-aside-1"),
      with_names("host-backup-1", "/tmp"),
      with_names("/host-backup-1", ".restore-aside-1"),
      with_names("host-backup-1", ".restore-aside-1/../../x"),
      with_names("host-backup-1", "host-backup-2"),
      with_names(".restore-aside-1", ".restore-aside-2"),
      with_names("host-backup-", ".restore-aside-1"),
      with_names("host-backup-1", ".restore-aside-"),
      with_names("host-backup-1", "backups"),
  };
  for (const std::string& text : bad) {
    SCOPED_TRACE(text);
    put_text(path, text);
    const auto refused = admin::read_restore_mark(data);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with(path.string() + ": ")) << refused.error();
  }

  // Something that is not a file in its place is unreadable too, not absent.
  fs::remove(path);
  fs::create_directory(path);
  const auto folder = admin::read_restore_mark(data);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), path.string() + " is a folder, not a file");
}

// A name from a mark is one folder of "backups" or nothing.
TEST(RestoreMark, APlainFolderNameLeadsNowhereElse) {
  for (const std::string_view name : {"host-backup-1", ".restore-aside-2", "a", "..a", "a.."})
    EXPECT_TRUE(admin::is_plain_folder_name(name)) << name;
  for (const std::string_view name :
       {std::string_view(""), std::string_view("."), std::string_view(".."), std::string_view("a/b"),
        std::string_view("/a"), std::string_view("a/"), std::string_view("a\\b"), std::string_view("a\0b", 3)})
    EXPECT_FALSE(admin::is_plain_folder_name(name)) << name;
}

// A copy that cannot be written names its source, which is there, and not
// the copy, which a failed backup removes with its folder.
// A folder left partly restored whose backups folder is reached, but holds
// another data folder's backups (its id went after the restore was cut
// short): the line says so, with the refusal, and not that the backup
// cannot be reached, since it is there.
TEST(RestoreMark, TheLineOfAFolderWhoseBackupsAreAnothersSaysSo) {
  support::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  const fs::path data = root / "data";
  const fs::path shared = root / "other-disk";
  fs::create_directories(data);
  fs::create_directories(shared / "host-backup-12");
  fs::create_directories(shared / ".restore-aside-34");
  fs::create_directory_symlink(shared, data / "backups");
  ASSERT_TRUE(admin::backups_folder(data, /*make=*/true, admin::system_tree_ops()));
  ASSERT_TRUE(fs::remove(data / admin::data_folder_id_file));
  const admin::RestoreMark mark{"host-backup-12", ".restore-aside-34", 1, 1};
  const auto refusal = admin::backups_folder(data, /*make=*/false, admin::system_tree_ops());
  ASSERT_FALSE(refusal);
  EXPECT_EQ(admin::unfinished_restore_line(data, mark),
            "quorvane-server: FATAL: the restore of backup " + (data / "backups" / "host-backup-12").string() +
                " into " + data.string() +
                " did not finish, so the folder is partly restored \xE2\x80\x94 refusing to start. Its backup " +
                (data / "backups" / "host-backup-12").string() + " and the safety copy " +
                (data / "backups" / ".restore-aside-34").string() +
                " of the data from before it are in a folder that holds another data folder's backups: " +
                refusal.error() +
                ". Mend that first; then restore host-backup-12 again in the host's Backups screen (the host also "
                "finishes it before it starts the server).");
  EXPECT_NE(refusal.error().find("holds the backups of another data folder"), std::string::npos) << refusal.error();
}

// A folder left partly restored whose backup the start may not look at:
// the line says the backup cannot be read, the look and the system's
// reason, and what to do before restoring it again, or the safety copy's
// way back; never only to restore it again, which the host cannot.
TEST(RestoreMark, TheLineOfAFolderWhoseBackupCannotBeLookedAtSaysSo) {
  support::TempDir dir;
  const fs::path data = fs::canonical(dir.path()) / "data";
  const fs::path backup = data / "backups" / "host-backup-12";
  fs::create_directories(backup);
  fs::create_directories(data / "backups" / ".restore-aside-34");
  ASSERT_TRUE(admin::backups_folder(data, /*make=*/true, admin::system_tree_ops()));
  const admin::RestoreMark mark{"host-backup-12", ".restore-aside-34", 1, 1};
  const std::string head = "quorvane-server: FATAL: the restore of backup " + backup.string() + " into " +
                           data.string() +
                           " did not finish, so the folder is partly restored \xE2\x80\x94 refusing to start. ";
  const std::string safety_copy = "put your data from before the restore back from the safety copy " +
                                  (data / "backups" / ".restore-aside-34").string() + ": replace everything in " +
                                  data.string() + " but backups/, quorvane-server.lock and data-folder-id with the "
                                  "safety copy's contents, then remove " +
                                  (data / admin::restore_mark_file).string() + ".";
  EXPECT_EQ(admin::unfinished_restore_line(data, mark),
            head + "To finish it, restore host-backup-12 again in the host's Backups screen (the host also finishes "
                   "it before it starts the server); or " + safety_copy);
  const auto looked = support::with_look_refused({backup, 1, EACCES},
                                                 [&] { return admin::unfinished_restore_line(data, mark); });
  if (looked.unavailable) GTEST_SKIP() << "no look can be refused here: " << *looked.unavailable;
  EXPECT_EQ(looked.said, head + "Its backup cannot be read (" + backup.string() +
                             ": Permission denied), so the host neither lists it nor finishes the restore from it: let "
                             "this job's user read " + backup.string() +
                             ", then restore host-backup-12 again in the host's Backups screen (the host also "
                             "finishes it before it starts the server); or " + safety_copy);
}

TEST(CopyFileNoFollow, AFailureToWriteTheCopyNamesTheSource) {
  support::TempDir dir;
  const fs::path source = dir / "source.db";
  put_text(source, std::string(64 * 1024, 'x'));
  fs::create_directory(dir / "a-folder");

  struct Case {
    const char* label;
    fs::path to;
    std::string why;
  } cases[] = {
      {"a folder in the copy's place", dir / "a-folder", "Is a directory"},
      {"no folder for the copy", dir / "missing" / "copy", "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto copied = admin::copy_file_no_follow(source, c.to);
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error(), source.string() + " could not be copied: " + c.why);
  }

  // A write the file system refuses (here its size limit, as a full disk
  // would).
  const fs::path copy = dir / "copy.db";
  const std::string said = support::with_file_size_limit(4096, [&] {
    const auto copied = admin::copy_file_no_follow(source, copy);
    return copied ? std::string("copied") : copied.error();
  });
  EXPECT_EQ(said, source.string() + " could not be copied: File too large");
}

}  // namespace restore_mark_test

namespace {

// The line of a folder whose mark cannot be read names as the data from
// before the restore only the safety copies that are folders with data: a
// name a backup or a copy took and never filled (an empty folder with no
// permission bits but the sticky one), a file and a link under the name are
// none.
TEST(RestoreMark, TheSafetyCopiesNamedAreOnlyFoldersThatHoldOne) {
  namespace fs = std::filesystem;
  const struct {
    const char* label;
    std::vector<std::string> claims;  // name claims made
    std::vector<std::string> copies;  // real safety copies made
    std::string said;                 // {b}: the backups folder
  } cases[] = {
      {"a claim alone", {".restore-aside-5"}, {},
       "There is no \".restore-aside-\" folder in {b}, so no copy of the data from before the restore is kept there."},
      {"a claim beside a copy", {".restore-aside-7"}, {".restore-aside-6"},
       "The data from before the restore is in {b}/.restore-aside-6."},
      {"two copies and a claim", {".restore-aside-9"}, {".restore-aside-2", ".restore-aside-3"},
       "The data from before the restore is in one of {b}/.restore-aside-2 and {b}/.restore-aside-3."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    support::TempDir dir;
    const fs::path data = dir / "data";
    const fs::path backups = data / "backups";
    fs::create_directories(backups);
    for (const auto& name : c.copies) {
      fs::create_directories(backups / name);
      std::ofstream(backups / name / "auth.db") << "x";
    }
    for (const auto& name : c.claims) ASSERT_EQ(::mkdir((backups / name).c_str(), S_ISVTX), 0);
    std::ofstream(backups / ".restore-aside-8") << "a file";
    fs::create_directory_symlink(dir.path(), backups / ".restore-aside-4");
    std::string said = c.said;
    for (auto at = said.find("{b}"); at != std::string::npos; at = said.find("{b}")) said.replace(at, 3, backups.string());
    EXPECT_EQ(admin::safety_copies_there(data), said);
    for (const auto& name : c.claims) ::rmdir((backups / name).c_str());
  }
}

}  // namespace
