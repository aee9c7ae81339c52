/*
 * Tests the mountinfo parser: ParseMountInfo turns each line into a MountEntry from the fields
 * before and after the " - " separator, undoes octal escapes and drops damaged lines.
 * FindMountById and FindMountByDev search the parsed list, and ReadMountInfo reads a table from a
 * file.
 */
#include "drives/mount_info.h"

#include <gtest/gtest.h>

#include <string>

namespace trx {
namespace {

// The first line carries two optional tags before " - " and a root that differs from its mount
// point; fsType and source must still come from after the separator.
TEST(MountInfoTest, ParsesFieldsAroundOptionalTags) {
  std::vector<MountEntry> mounts = ParseMountInfo(
      "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 shared:7 - ext3 /dev/root rw\n"
      "28 1 254:0 / / rw,relatime - ext4 /dev/vda rw,discard\n");
  ASSERT_EQ(mounts.size(), 2u);
  EXPECT_EQ(mounts[0].mountId, 36u);
  EXPECT_EQ(mounts[0].parentId, 35u);
  EXPECT_EQ(mounts[0].dev, (DevNum{98, 0}));
  EXPECT_EQ(mounts[0].root, "/mnt1");
  EXPECT_EQ(mounts[0].mountPoint, "/mnt2");
  EXPECT_EQ(mounts[0].fsType, "ext3");
  EXPECT_EQ(mounts[0].source, "/dev/root");
  EXPECT_EQ(mounts[1].mountPoint, "/");
  EXPECT_EQ(mounts[1].dev, (DevNum{254, 0}));
}

TEST(MountInfoTest, UndoesOctalEscapesAndKeepsOtherBytes) {
  std::vector<MountEntry> mounts = ParseMountInfo(
      "40 1 8:1 / /mnt/with\\040space\\011tab\\134back\\012nl\\xff\xfe"
      " rw - ext4 /dev/sd\\040a rw\n");
  ASSERT_EQ(mounts.size(), 1u);
  // \040, \011, \134 and \012 become space, tab, backslash and newline; the text "\xff" is no
  // octal escape and stays as written, and the raw byte after it passes through unchanged.
  EXPECT_EQ(mounts[0].mountPoint, std::string("/mnt/with space\ttab\\back\nnl\\xff\xfe"));
  EXPECT_EQ(mounts[0].source, "/dev/sd a");
}

// An empty source keeps its place, so the fields after it are not shifted.
TEST(MountInfoTest, EmptySourceStaysEmpty) {
  // The two spaces between "tmpfs" and the options mark an empty source field.
  std::vector<MountEntry> mounts = ParseMountInfo("41 1 0:44 / /x rw - tmpfs  rw,size=4k\n");
  ASSERT_EQ(mounts.size(), 1u);
  EXPECT_EQ(mounts[0].fsType, "tmpfs");
  EXPECT_EQ(mounts[0].source, "");
}

TEST(MountInfoTest, SkipsDamagedLinesAndKeepsTheRest) {
  std::vector<MountEntry> mounts = ParseMountInfo(
      "\n"
      "garbage\n"
      "1 2 3 4 5 6\n"
      "x 1 8:1 / /a rw - ext4 /dev/a rw\n"
      "2 1 8:x / /b rw - ext4 /dev/b rw\n"
      "3 1 8:1 / /c rw ext4 /dev/c rw\n"
      "4 1 8:1 / /d rw -\n"
      "5 1 99999999999:1 / /e rw - ext4 /dev/e rw\n"
      "6 1 8:2 / /good rw - ext4 /dev/sda2 rw\n"
      "7 1 8:3 / /cut rw - ext4 /dev/sd");  // cut before its options
  // Each other line is damaged in its own way: empty, too few fields, non-numeric id, bad minor,
  // no separator, nothing after it, a major too large, or cut before its options; only /good
  // survives.
  ASSERT_EQ(mounts.size(), 1u);
  EXPECT_EQ(mounts[0].mountPoint, "/good");
}

TEST(MountInfoTest, FindsByIdAndTopmostByDevice) {
  std::vector<MountEntry> mounts = ParseMountInfo(
      "10 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "11 10 8:1 /srv /bind rw - ext4 /dev/sda1 rw\n");
  ASSERT_NE(FindMountById(mounts, 10), nullptr);
  EXPECT_EQ(FindMountById(mounts, 10)->mountPoint, "/");
  EXPECT_EQ(FindMountById(mounts, 12), nullptr);
  ASSERT_NE(FindMountByDev(mounts, DevNum{8, 1}), nullptr);
  // Both entries have 8:1; the later one, the bind mount, is returned.
  EXPECT_EQ(FindMountByDev(mounts, DevNum{8, 1})->mountPoint, "/bind");
  EXPECT_EQ(FindMountByDev(mounts, DevNum{8, 2}), nullptr);
}

TEST(MountInfoTest, ReadsTheRunningSystemsTable) {
  std::vector<MountEntry> mounts;
  ASSERT_TRUE(ReadMountInfo("/proc/self/mountinfo", &mounts));
  bool hasRoot = false;
  for (const MountEntry& mount : mounts) hasRoot = hasRoot || mount.mountPoint == "/";
  EXPECT_TRUE(hasRoot);
  EXPECT_FALSE(ReadMountInfo("/nonexistent/mountinfo", &mounts));
  // A failed read leaves the vector empty even though it held the previous table.
  EXPECT_TRUE(mounts.empty());
}

}  // namespace
}  // namespace trx
