// The version file of the database folder: what a start accepts, refuses
// and creates, on real files.

#include "app/database.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "util/testutil/result_matchers.h"
#include "util/testutil/temp_dir.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using util::testutil::IsOk;

// Read as binary so that the bytes compare exactly. A file that cannot be opened gives an empty
// string, so a missing and an empty file look alike here.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
// before the next line reads it.
void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Each case gets a folder of its own and compares the whole message. The refusals come in two
// kinds: text that does not parse, and a number that parses but is not 1. "+1" and "0001" both
// parse to 1 and pass.
TEST(CheckDatabaseVersionTest, ContentsOfTheVersionFile) {
  struct versionCase {
    std::string name;
    std::string content;
    std::string wantError;  // empty: accepted
  };
  // 9223372036854775807 is 2^63 - 1, the largest signed 64-bit value, so it parses and is refused
  // as a version, while the twenty nines do not fit and already fail the parse. Of the 100000
  // digits of the long file only the first 64 are quoted, with "..." after the closing quote.
  const std::vector<versionCase> cases = {
      {"the current version", "1", ""},
      {"a plus sign", "+1", ""},
      {"leading zeros", "0001", ""},
      {"another version", "2", "Invalid database version 2. Expected version: 1"},
      {"version zero", "0", "Invalid database version 0. Expected version: 1"},
      {"a negative version", "-1", "Invalid database version -1. Expected version: 1"},
      {"a line end", "1\n", "cannot parse the database version \"1\\n\": invalid syntax"},
      {"a Windows line end", "1\r\n",
       "cannot parse the database version \"1\\r\\n\": invalid syntax"},
      {"a leading blank", " 1", "cannot parse the database version \" 1\": invalid syntax"},
      {"empty", "", "cannot parse the database version \"\": invalid syntax"},
      {"a sign alone", "-", "cannot parse the database version \"-\": invalid syntax"},
      {"words", "one", "cannot parse the database version \"one\": invalid syntax"},
      {"binary bytes", std::string("\x01\xff", 2),
       "cannot parse the database version \"\\x01\\xff\": invalid syntax"},
      {"too large", "99999999999999999999",
       "cannot parse the database version \"99999999999999999999\": value out of range"},
      {"the largest number", "9223372036854775807",
       "Invalid database version 9223372036854775807. Expected version: 1"},
      {"the smallest number", "-9223372036854775808",
       "Invalid database version -9223372036854775808. Expected version: 1"},
      {"a long file", std::string(100000, '1'),
       "cannot parse the database version \"" + std::string(64, '1') + "\"...: invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    util::testutil::TempDir dir;
    const std::string db = (dir.Dir() / "datadir2").string();
    // The folder has to exist first: an output stream creates a file but no folders.
    fs::create_directories(db);
    writeFile(db + "/version", c.content);
    auto checked = checkDatabaseVersion(db);
    if (c.wantError.empty()) {
      EXPECT_THAT(checked, IsOk());
    } else {
      // ASSERT and not EXPECT, because the next line reads an error that is only there when the
      // check failed.
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().Message(), c.wantError);
    }
    // A check never rewrites a file it found.
    EXPECT_EQ(readFile(db + "/version"), c.content);
  }
}

// The first check takes the creating path and the second the reading path, so what the one writes
// must be what the other accepts.
TEST(CheckDatabaseVersionTest, AMissingFileIsCreatedWithTheCurrentVersion) {
  util::testutil::TempDir dir;
  // Neither the folder nor its parents exist yet.
  const std::string db = (dir.Dir() / "velta-simnet" / "datadir2").string();
  ASSERT_THAT(checkDatabaseVersion(db), IsOk());
  EXPECT_EQ(readFile(db + "/version"), "1");
  struct stat st {};
  ASSERT_EQ(::stat(db.c_str(), &st), 0);
  // 0077 selects the bits of group and others: a folder of mode 0700 leaves 0, one of 0755 would
  // leave 0055.
  EXPECT_EQ(st.st_mode & 0077, 0u) << "the database folder is for its owner only";
  // Nothing but the version file is left beside it.
  std::vector<std::string> names;
  // The version file is written under another name and then renamed, so a temporary left behind
  // would show up here as a second entry.
  for (const auto& entry : fs::directory_iterator(db)) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_THAT(names, ::testing::ElementsAre("version"));
  // And the next check reads it.
  EXPECT_THAT(checkDatabaseVersion(db), IsOk());

  // A folder that exists without the file (a database from before the file
  // existed) gets one too, and keeps its own permissions.
  const std::string old = (dir.Dir() / "old").string();
  fs::create_directories(old);
  // Owner 0700, group read 0040 and group execute 0010 add up to the 0750 expected below, which
  // differs from the 0700 of a folder the check creates itself.
  fs::permissions(old, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  ASSERT_THAT(checkDatabaseVersion(old), IsOk());
  EXPECT_EQ(readFile(old + "/version"), "1");
  ASSERT_EQ(::stat(old.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
}

// Covers things that stand where the version file or its folder should be. Each must come back as
// an error, and none may be taken for a missing file and replaced by a new one.
TEST(CheckDatabaseVersionTest, HostileFilesAreRefusedWithoutWaiting) {
  util::testutil::TempDir dir;
  // A folder in the file's place.
  const std::string withFolder = (dir.Dir() / "a").string();
  // One call makes both the database folder and, inside it, a folder named "version".
  fs::create_directories(withFolder + "/version");
  auto folder = checkDatabaseVersion(withFolder);
  ASSERT_FALSE(folder.has_value());
  EXPECT_THAT(folder.error().Message(), HasSubstr("not a regular file"));

  // A FIFO nobody writes to: an open that waited would hang the start.
  const std::string withFifo = (dir.Dir() / "b").string();
  fs::create_directories(withFifo);
  // Opening a FIFO for reading blocks until a writer appears, unless the open is non-blocking.
  // Nothing writes here, so the test finishes only if the check does not wait.
  ASSERT_EQ(::mkfifo((withFifo + "/version").c_str(), 0600), 0);
  auto fifo = checkDatabaseVersion(withFifo);
  ASSERT_FALSE(fifo.has_value());
  EXPECT_THAT(fifo.error().Message(), HasSubstr("not a regular file"));

  // A file in the database folder's place.
  const std::string fileAsFolder = (dir.Dir() / "c").string();
  // The path "c/version" now runs through a plain file, which the system reports as "Not a
  // directory" and not as a missing file.
  writeFile(fileAsFolder, "not a folder");
  auto notFolder = checkDatabaseVersion(fileAsFolder);
  ASSERT_FALSE(notFolder.has_value());
  EXPECT_THAT(notFolder.error().Message(), HasSubstr("Not a directory"));

  // A version file that cannot be read.
  if (::geteuid() != 0) {
    // Root reads files whatever their permission bits say, so this part runs for other users only.
    const std::string unreadable = (dir.Dir() / "d").string();
    fs::create_directories(unreadable);
    writeFile(unreadable + "/version", "1");
    fs::permissions(unreadable + "/version", fs::perms::none);
    auto denied = checkDatabaseVersion(unreadable);
    ASSERT_FALSE(denied.has_value());
    EXPECT_THAT(denied.error().Message(), HasSubstr("Permission denied"));
  }
}

TEST(CheckDatabaseVersionTest, AFolderThatCannotTakeTheFileFails) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  util::testutil::TempDir dir;
  const std::string db = (dir.Dir() / "datadir2").string();
  fs::create_directories(db);
  // Read and execute without write: the lookup still finds that the version file is missing, but
  // no file can be created in the folder.
  fs::permissions(db, fs::perms::owner_read | fs::perms::owner_exec);
  auto checked = checkDatabaseVersion(db);
  // Write permission comes back before the first ASSERT, which would leave the test on failure and
  // the folder unwritable.
  fs::permissions(db, fs::perms::owner_all);
  ASSERT_FALSE(checked.has_value());
  EXPECT_THAT(checked.error().Message(), HasSubstr("cannot create"));
  // A failed creation must not leave a partial version file, as the next start would refuse it.
  EXPECT_FALSE(fs::exists(db + "/version"));
}

// Runs through three states of the same path: nothing there, a filled folder, and a symbolic link.
TEST(RemoveDatabaseTest, RemovesTheFolderAndToleratesItsAbsence) {
  util::testutil::TempDir dir;
  infrastructure::config::Config cfg;
  cfg.Flags = std::make_shared<infrastructure::config::Flags>();
  cfg.Flags->AppDir = dir.Path();
  const std::string db = databasePath(cfg);
  EXPECT_EQ(db, dir.Path() + "/datadir2");
  // Nothing has been created yet, so this is the removal of a missing folder.
  EXPECT_THAT(removeDatabase(cfg), IsOk());

  fs::create_directories(db + "/nested");
  writeFile(db + "/version", "1");
  writeFile(db + "/nested/data", "x");
  EXPECT_THAT(removeDatabase(cfg), IsOk());
  EXPECT_FALSE(fs::exists(db));

  // A link in the folder's place goes, and what it points at stays.
  const std::string elsewhere = (dir.Dir() / "elsewhere").string();
  fs::create_directories(elsewhere);
  writeFile(elsewhere + "/keep", "x");
  fs::create_directory_symlink(elsewhere, db);
  EXPECT_THAT(removeDatabase(cfg), IsOk());
  // symlink_status looks at the link itself. A plain exists(db) follows the link and would also be
  // false for a link left dangling.
  EXPECT_FALSE(fs::exists(fs::symlink_status(db)));
  EXPECT_TRUE(fs::exists(elsewhere + "/keep"));
}

}  // namespace
}  // namespace app
