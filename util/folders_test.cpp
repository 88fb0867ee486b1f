/*
 * Runs MakeFolders on a real tree under the temporary directory and reads the modes back with
 * stat, covering new parents, existing folders and a plain file in the way.
 */
#include "util/folders.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "util/testutil/result_matchers.h"

namespace util {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testutil::ErrorText;
using testutil::IsOk;

TEST(MakeFoldersTest, CreatesMissingParentsWithTheModeAndKeepsExistingOnes) {
  // The process id keeps parallel runs apart; leftovers under the same name are removed first.
  const fs::path base = fs::temp_directory_path() / ("qel-folders-" + std::to_string(::getpid()));
  fs::remove_all(base);
  ASSERT_TRUE(fs::create_directory(base));
  // 0750 differs from both modes passed below, so a change to the base would show.
  fs::permissions(base, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);

  const fs::path deep = base / "a" / "b";
  ASSERT_THAT(MakeFolders(deep.string(), 0700), IsOk());
  struct stat st {};
  ASSERT_EQ(::stat((base / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Existing folders, the base among them, are left as they are.
  ASSERT_THAT(MakeFolders(deep.string(), 0755), IsOk());
  ASSERT_EQ(::stat(base.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);

  std::ofstream(base / "file") << "x";
  // The recursion fails at "file" before it tries "c", so the error names the file.
  EXPECT_THAT(MakeFolders((base / "file" / "c").string(), 0700),
              ErrorText(HasSubstr("mkdir " + (base / "file").string() + ": ")));
  fs::remove_all(base);
}

}  // namespace
}  // namespace util
