// Volume classification and sizes on the file systems this machine can offer.
#include "engine/volume.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/file_sys_posix.h"
#include "tests/support/case_name.h"
#include "tests/support/test_volume.h"

namespace trx {
namespace {

// One classification row: FsTypeFlags(fsType, magic) must have every bit in set and no bit in
// clear; bits in neither mask are not checked.
struct TypeCase {
  const char* name;
  const char* fsType;
  uint64_t magic;
  uint32_t set;    // bits that must be set
  uint32_t clear;  // bits that must not be
};

// Makes gtest print the row's name instead of the struct's bytes in failure output.
void PrintTo(const TypeCase& c, std::ostream* os) { *os << c.name; }

class FsTypeFlagsTest : public ::testing::TestWithParam<TypeCase> {};

TEST_P(FsTypeFlagsTest, ClassifiesByType) {
  const TypeCase& c = GetParam();
  uint32_t flags = FsTypeFlags(c.fsType, c.magic);
  // flags & set equals set only when every required bit is present: for Ext4 a missing VOL_SPARSE
  // alone fails. The flags are printed in hex.
  EXPECT_EQ(flags & c.set, c.set) << std::hex << flags;
  EXPECT_EQ(flags & c.clear, 0u) << std::hex << flags;
}

// Bits no row expects on this system; several rows add them to their clear mask.
constexpr uint32_t kLinuxNever = VOL_REFS | VOL_LTFS | VOL_STREAMS;

// With an empty type the magic decides: the TmpfsByMagic row expects the same VOL_NTFS as the
// "tmpfs" row, and an unknown magic falls back to VOL_OTHER_FS.
const TypeCase kTypes[] = {
    {"Ext4", "ext4", 0, VOL_NTFS | VOL_REPARSE | VOL_HARDLINKS | VOL_SPARSE,
     VOL_FAT | VOL_OTHER_FS | VOL_NETWORK | VOL_CASE_INSENSITIVE | kLinuxNever},
    {"Tmpfs", "tmpfs", 0, VOL_NTFS, VOL_NETWORK | kLinuxNever},
    {"Btrfs", "btrfs", 0, VOL_NTFS | VOL_REFLINK, kLinuxNever},
    {"Vfat", "vfat", 0, VOL_FAT | VOL_CASE_INSENSITIVE,
     VOL_NTFS | VOL_REPARSE | VOL_HARDLINKS | VOL_SPARSE | VOL_ACLS},
    {"Exfat", "exfat", 0, VOL_FAT, VOL_HARDLINKS | VOL_REPARSE},
    {"Nfs4", "nfs4", 0, VOL_NETWORK | VOL_OTHER_FS, VOL_NTFS},
    {"Sshfs", "fuse.sshfs", 0, VOL_NETWORK, VOL_NTFS},
    {"Davfs", "davfs", 0, VOL_NETWORK | VOL_WEB_FOLDER, 0},
    {"Cifs", "cifs", 0, VOL_NETWORK | VOL_CASE_INSENSITIVE, 0},
    {"Overlay", "overlay", 0, VOL_OTHER_FS, VOL_NTFS | VOL_NETWORK},
    {"NtfsThroughFuse", "fuseblk", 0, VOL_NTFS, VOL_NETWORK},
    {"TmpfsByMagic", "", 0x01021994, VOL_NTFS, VOL_OTHER_FS},
    {"UnknownMagic", "", 0x12345678, VOL_OTHER_FS, VOL_NTFS},
};

INSTANTIATE_TEST_SUITE_P(Types, FsTypeFlagsTest, ::testing::ValuesIn(kTypes), test::CaseName());

TEST(VolumeSizesTest, ClusterIsClampedAndGranularityIsCoarsest) {
  // The value is bounded to [512, 16384]: 65536 becomes 16384, 256 becomes 512, and 4096 stays.
  EXPECT_EQ(ClampClusterSize(65536, 512, 16384), 16384u);
  EXPECT_EQ(ClampClusterSize(256, 512, 16384), 512u);
  EXPECT_EQ(ClampClusterSize(4096, 512, 16384), 4096u);
  // With the lower bound above the upper one, the lower clamp is applied before the upper, so 8192
  // is cut back to 1024.
  EXPECT_EQ(ClampClusterSize(4096, 8192, 1024), 1024u);  // crossed bounds: the upper wins
  // Of the three, vfat has the coarsest granularity and ext4 the finest.
  EXPECT_EQ(FsTimeGranularity("vfat"), 20000000);
  EXPECT_EQ(FsTimeGranularity("exfat"), 100000);
  EXPECT_EQ(FsTimeGranularity("ext4"), 1);
}

struct VolumeCase {
  test::VolumeKind kind;
  // Zero is used for kTemp, whose backing file system depends on the machine.
  uint32_t sector;  // expected sector size; 0: not checked
  bool acls;        // the ACL probe must succeed
};

class QueryVolumeTest : public ::testing::TestWithParam<VolumeCase> {};

TEST_P(QueryVolumeTest, ReadsKindSectorAndCluster) {
  std::string why;
  auto volume = test::TestVolume::Make(GetParam().kind, &why);
  // Make returns nullptr with a reason in why when this machine cannot build that volume kind, so
  // the case is skipped, not failed.
  if (volume == nullptr) GTEST_SKIP() << why;
  DriveTable drives(DiskSources{}, nullptr);
  // A layer of its own: loop devices are reused between tests, and the layer keeps what it
  // learnt about a device number.
  PosixFileSys fs;
  VolumeParams vol;
  SysErr err;
  // 512 and 16384 are the cluster bounds, which the clusterSize checks below rely on.
  ASSERT_TRUE(QueryVolumeParams(&fs, &drives, volume->Path(), 512, 16384, &vol, &err))
      << SysErrText(err);
  EXPECT_NE(vol.mountId, 0u);
  EXPECT_FALSE(vol.root.empty());
  // No volume here may carry bits reserved for other systems or be a network mount, but each must
  // have one of the two base classes.
  EXPECT_EQ(vol.flags & (VOL_REFS | VOL_LTFS | VOL_STREAMS | VOL_NETWORK), 0u);
  EXPECT_NE(vol.flags & (VOL_NTFS | VOL_OTHER_FS), 0u);
  EXPECT_GE(vol.sectorSize, 512u);
  if (GetParam().sector != 0) {
    EXPECT_EQ(vol.sectorSize, GetParam().sector);
  }
  EXPECT_GE(vol.clusterSize, 512u);
  EXPECT_LE(vol.clusterSize, 16384u);
  if (GetParam().acls) {
    EXPECT_NE(vol.flags & VOL_ACLS, 0u);
  }

  // A path that does not exist yet belongs to the volume of its nearest parent.
  VolumeParams later;
  // The path does not exist yet, so the query must walk up to the nearest existing parent and
  // report the same mount and flags.
  ASSERT_TRUE(
      QueryVolumeParams(&fs, &drives, volume->Path() + "/not/yet", 512, 16384, &later, &err));
  EXPECT_EQ(later.mountId, vol.mountId);
  EXPECT_EQ(later.flags, vol.flags);

  // A tight upper bound clamps the cluster.
  ASSERT_TRUE(QueryVolumeParams(&fs, &drives, volume->Path(), 512, 1024, &later, &err));
  // With bounds 512 and 1024, any cluster larger than 1024 is cut down to 1024.
  EXPECT_LE(later.clusterSize, 1024u);
}

// tmpfs must report kDefaultSectorSize, the ext4 kinds 512 and 4096, and only the ext4 kinds must
// pass the ACL probe.
INSTANTIATE_TEST_SUITE_P(Kinds, QueryVolumeTest,
                         ::testing::Values(VolumeCase{test::VolumeKind::kTemp, 0, false},
                                           VolumeCase{test::VolumeKind::kTmpfs, kDefaultSectorSize,
                                                      false},
                                           VolumeCase{test::VolumeKind::kExt4, 512, true},
                                           VolumeCase{test::VolumeKind::kExt4Sector4k, 4096, true}),
                         [](const ::testing::TestParamInfo<VolumeCase>& info) {
                           // Each case is named after its volume kind.
                           return std::string(test::VolumeKindName(info.param.kind));
                         });

// tmpfs and ext4 differ in mount, and each is a fine-time file system of its own.
TEST(QueryVolumeKindsTest, TmpfsAndExt4AreToldApart) {
  std::string why;
  auto tmpfs = test::TestVolume::Make(test::VolumeKind::kTmpfs, &why);
  if (tmpfs == nullptr) GTEST_SKIP() << why;
  auto ext4 = test::TestVolume::Make(test::VolumeKind::kExt4, &why);
  if (ext4 == nullptr) GTEST_SKIP() << why;
  DriveTable drives(DiskSources{}, nullptr);
  VolumeParams a, b;
  ASSERT_TRUE(
      QueryVolumeParams(FileSys::Default(), &drives, tmpfs->Path(), 512, 16384, &a, nullptr));
  ASSERT_TRUE(
      QueryVolumeParams(FileSys::Default(), &drives, ext4->Path(), 512, 16384, &b, nullptr));
  EXPECT_EQ(a.fsType, "tmpfs");
  EXPECT_EQ(b.fsType, "ext4");
  // Mount id, root and fsType must all differ between the two volumes.
  EXPECT_NE(a.mountId, b.mountId);
  EXPECT_NE(a.root, b.root);
  EXPECT_NE(a.flags & VOL_NTFS, 0u);
  // ext4 must have at least one of the three bits, not all of them.
  EXPECT_NE(b.flags & (VOL_NTFS | VOL_USER_XATTRS | VOL_HARDLINKS), 0u);
}

}  // namespace
}  // namespace trx
