/*
 * Tests OpenCoordFiles and CoordDirPath. They check that a fresh directory and block file get
 * private modes and an 8192-byte size, and that planted links, foreign ownership and loose
 * permissions are refused with a message that starts with the directory path. A final test checks
 * how XDG_RUNTIME_DIR chooses the directory.
 */
#include "coordination/coord_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/temp_dir.h"

namespace trx {
namespace {

TEST(CoordFilesTest, DirectoryIsMadePrivateAndTheBlockSized) {
  test::TempDir tmp;
  const std::string dir = tmp.Sub("trx");
  std::string problem;
  auto files = OpenCoordFiles(dir, &problem);
  ASSERT_NE(files, nullptr) << problem;
  struct stat st;
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  // The 0777 mask drops the file-type bits, so only the permission bits are compared.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((dir + "/TarvonixInfoMMap").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 8192);
}

TEST(CoordFilesTest, UnsafeDirectoryOrBlockFileIsRefused) {
  struct Case {
    const char* name;
    // Builds the layout to be refused before OpenCoordFiles runs; elsewhere is a sibling of dir in
    // the same temporary directory.
    void (*plant)(const std::string& dir, const std::string& elsewhere);
    const char* reason;
  };
  const Case cases[] = {
      {"directory is a symbolic link",
       [](const std::string& dir, const std::string& elsewhere) {
         ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
         ASSERT_EQ(symlink(elsewhere.c_str(), dir.c_str()), 0);
       },
       "is not a directory"},
      {"directory of another user",
       [](const std::string& dir, const std::string&) {
         ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
         ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
       },
       "is owned by another user"},
      {"directory open to others",
       [](const std::string& dir, const std::string&) {
         ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
         ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
       },
       "is open to other users"},
      {"block file is a symbolic link",
       [](const std::string& dir, const std::string& elsewhere) {
         ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
         ASSERT_EQ(symlink(elsewhere.c_str(), (dir + "/TarvonixInfoMMap").c_str()), 0);
       },
       "TarvonixInfoMMap: cannot be opened"},
      {"block file writable by others",
       [](const std::string& dir, const std::string&) {
         ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
         const std::string block = dir + "/TarvonixInfoMMap";
         // close(-1) fails, so this assertion also catches an open that failed.
         ASSERT_EQ(close(open(block.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)), 0);
         // 0622 keeps the owner's read and write bits and adds write for group and others.
         ASSERT_EQ(chmod(block.c_str(), 0622), 0);
       },
       "is not a private regular file"},
  };
  for (const Case& k : cases) {
    // chown to another owner needs root, so this case runs only when the effective user is root.
    if (geteuid() != 0 && std::string(k.name) == "directory of another user") continue;
    test::TempDir tmp;
    const std::string dir = tmp.Sub("trx");
    k.plant(dir, tmp.Sub("elsewhere"));
    std::string problem;
    EXPECT_EQ(OpenCoordFiles(dir, &problem), nullptr) << k.name;
    EXPECT_NE(problem.find(k.reason), std::string::npos) << k.name << ": " << problem;
    // rfind with position 0 returns 0 only when the message begins with dir.
    EXPECT_EQ(problem.rfind(dir, 0), 0u) << k.name << ": " << problem;
    // Nothing was created through the planted link.
    EXPECT_NE(access(tmp.Sub("elsewhere/TarvonixInfoMMap").c_str(), F_OK), 0) << k.name;
  }
}

TEST(CoordFilesTest, DirectoryFollowsTheRuntimeVariable) {
  const char* saved = getenv("XDG_RUNTIME_DIR");
  const std::string keep = saved ? saved : "";
  // The trailing slash of the variable does not double: the expected path is "/run/user/7/trx".
  setenv("XDG_RUNTIME_DIR", "/run/user/7/", 1);
  EXPECT_EQ(CoordDirPath(), "/run/user/7/trx");
  setenv("XDG_RUNTIME_DIR", "relative/dir", 1);
  // A relative value is not used; the path falls back to "/tmp/trx-" followed by the effective
  // user id.
  EXPECT_EQ(CoordDirPath(), "/tmp/trx-" + std::to_string(geteuid()));
  unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(CoordDirPath(), "/tmp/trx-" + std::to_string(geteuid()));
  // When the variable was unset at the start, it stays unset after the test.
  if (saved) setenv("XDG_RUNTIME_DIR", keep.c_str(), 1);
}

}  // namespace
}  // namespace trx
