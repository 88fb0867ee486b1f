/*
 * Exercises TryLock on real files in temporary folders, through three kinds of refusal: this
 * process already has the lock, another process holds it, or the lock file cannot be made. The
 * helper program plays the other process: it takes the lock, says so and sleeps until it is
 * killed. Locks taken here stay with the test process until it ends, as nothing releases them.
 */
#include "infrastructure/os/filelock/filelock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "util/testutil/process.h"
#include "util/testutil/result_matchers.h"
#include "util/testutil/temp_dir.h"

namespace infrastructure::os::filelock {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using util::testutil::ErrorText;
using util::testutil::IsOk;
using util::testutil::Process;
using util::testutil::ProcessOptions;
using util::testutil::TempDir;

TEST(TryLockTest, SecondLockInTheSameProcess) {
  TempDir dir("qel-filelock");
  const std::string path = (dir.Dir() / "wallet" / "keys.json").string();
  // The wallet folder is not there yet, so this call makes it as well as the lock file, and the
  // mode checks below see what it set.
  ASSERT_THAT(TryLock(path), IsOk());
  EXPECT_THAT(TryLock(path), ErrorText("file " + path + " is already locked"));
  struct stat st {};
  ASSERT_EQ(stat((path + ".lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir.Dir() / "wallet").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Another file beside it has a lock of its own.
  EXPECT_THAT(TryLock((dir.Dir() / "wallet" / "other.json").string()), IsOk());
}

TEST(TryLockTest, LockHeldByAnotherProcess) {
  TempDir dir("qel-filelock");
  const std::string path = (dir.Dir() / "keys.json").string();
  ProcessOptions options;
  options.args = {"lock", path};
  auto started = Process::Start(QEL_OS_TEST_HELPER, options);
  ASSERT_THAT(started, IsOk());
  Process& holder = **started;
  // The helper prints this only after its own TryLock succeeded, so the attempt below meets a lock
  // that is really held.
  ASSERT_THAT(holder.WaitForLine("^locked$", 10s), IsOk()) << holder.Output();
  EXPECT_THAT(TryLock(path),
              ErrorText(path + " is locked and cannot be used. Make sure that no other "
                               "active wallet command is using it."));
  // The refusal left nothing registered: once the holder is gone the lock is
  // free for this process.
  ASSERT_THAT(holder.Signal(SIGKILL), IsOk());
  // The kernel drops the flock once the killed holder's descriptor is closed, so its end must be
  // awaited before the retry.
  ASSERT_THAT(holder.WaitExit(10s), IsOk());
  EXPECT_THAT(TryLock(path), IsOk());
}

TEST(TryLockTest, UnusableLockFile) {
  TempDir dir("qel-filelock");
  const std::string path = (dir.Dir() / "keys.json").string();
  // A folder where the lock file belongs.
  std::filesystem::create_directory(path + ".lock");
  EXPECT_THAT(TryLock(path), ErrorText(HasSubstr("cannot open " + path + ".lock")));
  std::filesystem::remove(path + ".lock");
  EXPECT_THAT(TryLock(path), IsOk());
  // A file where the folder belongs.
  const std::string blocked = (dir.Dir() / "keys.json.lock" / "x" / "keys.json").string();
  // The successful lock above left keys.json.lock behind as a regular file, so no folder x can be
  // made below it.
  EXPECT_THAT(TryLock(blocked), ErrorText(HasSubstr("cannot create the folder of")));
}

}  // namespace
}  // namespace infrastructure::os::filelock
