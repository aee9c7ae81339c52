/*
 * Checks DriveTable against a FakeMachine, whose temporary sysfs tree and mountinfo file stand in
 * for the kernel, and a FakeRegistry that hands out disk slots. Each test builds a table from
 * machine.Sources(), calls Reset with the network mode, then asks for the ids, same-disk and
 * alternate decisions, volume flags or disk masks of paths. A map applied after Reset overrides
 * detection until the next Reset. The last suite checks NetworkServerOf on its own, without a
 * machine.
 */
#include "drives/drive_table.h"

#include <gtest/gtest.h>

#include <bitset>
#include <string>
#include <vector>

#include "tests/drives/fake_machine.h"

namespace trx {
namespace {

using fakes::FakeMachine;
using fakes::FakeRegistry;

// One machine with the stacks worth telling apart:
//   sda: sda1 "/", sda2 "/data" (holds /data/disk.img, the file behind loop0)
//   md0 over sdb1 + sdc1 "/raid"; dm-0 over md0 "/lvm"; sdb2 "/sdb2"
//   dm-1 over the whole disk sdd "/other"
//   loop0 on /data/disk.img "/loopfs"; loop1 on an unlinked file "/gonefs"
//   btrfs on sde1 with an anonymous device "/btr"; sde2 "/sde2"
//   nvme0n1p1 (solid-state) "/nvme"; mmcblk0p1 (card) "/sd"
//   tmpfs "/tmp" and "/run", proc "/proc", network mounts, a WebDAV mount
class DriveTableTest : public ::testing::Test {
 protected:
  // The devices and mounts are built before any table exists, because every test constructs its
  // DriveTable from this state; the tests that add mounts or devices later show what a table makes
  // of changes made after Reset.
  void SetUp() override {
    FakeMachine& m = machine;
    m.AddDisk("sda", {8, 0});
    m.AddPartition("sda", "sda1", {8, 1});
    m.AddPartition("sda", "sda2", {8, 2});
    // sdb is the one non-rotational member under md0, so /raid mixes a solid-state and a spinning
    // disk; the flag and alternate tests rely on that mix.
    m.AddDisk("sdb", {8, 16}, /*rotational=*/false);
    m.AddPartition("sdb", "sdb1", {8, 17});
    m.AddPartition("sdb", "sdb2", {8, 18});
    m.AddDisk("sdc", {8, 32});
    m.AddPartition("sdc", "sdc1", {8, 33});
    m.AddDisk("sdd", {8, 48});
    m.AddDisk("sde", {8, 64});
    m.AddPartition("sde", "sde1", {8, 65});
    m.AddPartition("sde", "sde2", {8, 66});
    m.AddDisk("nvme0n1", {259, 0}, /*rotational=*/false);
    m.AddPartition("nvme0n1", "nvme0n1p1", {259, 1});
    m.AddDisk("mmcblk0", {179, 0}, /*rotational=*/false);
    m.AddPartition("mmcblk0", "mmcblk0p1", {179, 1});
    // md0's slaves are the partitions sdb1 and sdc1; each is expected to be climbed to its whole
    // disk, which gives the ids blk:8:16 and blk:8:32.
    m.AddStacked("md0", {9, 0}, {"sdb1", "sdc1"});
    m.AddStacked("dm-0", {253, 0}, {"md0"});
    m.AddStacked("dm-1", {253, 1}, {"sdd"});
    // loop0's backing file lives on /data, so /loopfs resolves through sda2 to the disk sda
    // (blk:8:0).
    m.AddLoop("loop0", {7, 0}, "/data/disk.img");
    // The " (deleted)" suffix marks a backing file that no longer exists; with nothing to follow,
    // loop1 stays its own disk, blk:7:1.
    m.AddLoop("loop1", {7, 1}, "/gone/disk.img (deleted)");

    m.AddMount(21, {8, 1}, "/", "ext4", "/dev/sda1");
    m.AddMount(22, {8, 2}, "/data", "ext4", "/dev/sda2");
    // Registers the backing file with the probe so that its device (sda2) and its mount can be
    // found; the probe knows no other path under /data.
    m.AddPathOn("/data/disk.img", {8, 2}, 22);
    m.AddMount(23, {9, 0}, "/raid", "ext4", "/dev/md0");
    m.AddMount(24, {253, 0}, "/lvm", "xfs", "/dev/mapper/vg-lv");
    m.AddMount(25, {8, 18}, "/sdb2", "ext4", "/dev/sdb2");
    m.AddMount(26, {253, 1}, "/other", "xfs", "/dev/mapper/whole");
    m.AddMount(27, {7, 0}, "/loopfs", "ext4", "/dev/loop0");
    m.AddMount(28, {7, 1}, "/gonefs", "ext4", "/dev/loop1");
    // btrfs reports an anonymous device number (0:40), so the disk has to come from the source
    // /dev/sde1, which the next line lets the probe map to 8:65 and thus to the disk sde.
    m.AddMount(29, {0, 40}, "/btr", "btrfs", "/dev/sde1");
    m.probe().AddBlockNode("/dev/sde1", {8, 65});
    m.AddMount(30, {8, 66}, "/sde2", "ext4", "/dev/sde2");
    m.AddMount(31, {259, 1}, "/nvme", "ext4", "/dev/nvme0n1p1");
    m.AddMount(32, {179, 1}, "/sd", "vfat", "/dev/mmcblk0p1");
    m.AddMount(33, {0, 30}, "/tmp", "tmpfs", "tmpfs");
    m.AddMount(34, {0, 31}, "/run", "tmpfs", "tmpfs");
    m.AddMount(35, {0, 21}, "/proc", "proc", "proc");
    m.AddMount(36, {0, 50}, "/nfs/a", "nfs4", "srv1:/export/a");
    // Same server as /nfs/a but written in upper case, for the by-server cases that must match the
    // two.
    m.AddMount(37, {0, 51}, "/nfs/b", "nfs4", "SRV1:/export/b");
    m.AddMount(38, {0, 52}, "/nfs/c", "nfs", "srv2:/export");
    m.AddMount(39, {0, 53}, "/cifs/s", "cifs", "//srv1/share");
    // A subdirectory of the share that /cifs/s mounts, written in another case.
    m.AddMount(40, {0, 54}, "/cifs/s2", "cifs", "//SRV1/Share/sub");
    m.AddMount(41, {0, 60}, "/dav", "davfs", "https://user@dav.example:443/x");
    m.AddMount(42, {0, 61}, "/ovl", "overlay", "overlay");
    // A block device sysfs does not show.
    m.AddMount(43, {65, 7}, "/hidden", "ext4", "/dev/sdz");
  }

  // Returns the ids that Lookup resolves for path, or the single sentinel "<unknown>" when Lookup
  // fails, so a failure compares as an ordinary vector in EXPECT_EQ.
  std::vector<std::string> IdsOf(DriveTable& table, const std::string& path) {
    DriveInfo info;
    if (!table.Lookup(path, &info)) return {"<unknown>"};
    return info.ids;
  }

  // Owns the temporary tree; each test gets a fresh one, removed by its destructor.
  FakeMachine machine;
  // Keeps its slot assignments and call count across every table that a test builds from it.
  FakeRegistry registry;
};

// Expected ids name leaf whole disks as "blk:major:minor"; volumes without a block device get
// "dev:" with the mount's device number, and network mounts get "net:" with an upper-cased server
// and share.
TEST_F(DriveTableTest, ResolvesStacksToLeafDisks) {
  DriveTable table(machine.Sources(), &registry);
  table.Reset(0);
  using Ids = std::vector<std::string>;
  EXPECT_EQ(IdsOf(table, "/"), (Ids{"blk:8:0"}));
  EXPECT_EQ(IdsOf(table, "/data"), (Ids{"blk:8:0"}));
  // /raid mounts md0 (9:0), whose slaves sdb1 and sdc1 resolve to their parent disks, listed in
  // that order.
  EXPECT_EQ(IdsOf(table, "/raid"), (Ids{"blk:8:16", "blk:8:32"}));
  EXPECT_EQ(IdsOf(table, "/lvm"), (Ids{"blk:8:16", "blk:8:32"}));
  EXPECT_EQ(IdsOf(table, "/other"), (Ids{"blk:8:48"}));
  EXPECT_EQ(IdsOf(table, "/loopfs"), (Ids{"blk:8:0"}));
  EXPECT_EQ(IdsOf(table, "/gonefs"), (Ids{"blk:7:1"}));
  EXPECT_EQ(IdsOf(table, "/btr"), (Ids{"blk:8:64"}));
  EXPECT_EQ(IdsOf(table, "/nvme"), (Ids{"blk:259:0"}));
  EXPECT_EQ(IdsOf(table, "/tmp"), (Ids{"dev:0:30"}));
  EXPECT_EQ(IdsOf(table, "/ovl"), (Ids{"dev:0:61"}));
  // 65:7 has no entry in sysfs, so the mount's own device number is kept as an opaque disk rather
  // than reported as unknown.
  EXPECT_EQ(IdsOf(table, "/hidden"), (Ids{"blk:65:7"}));
  EXPECT_EQ(IdsOf(table, "/nfs/a"), (Ids{"net:SRV1:/EXPORT/A"}));
  EXPECT_EQ(IdsOf(table, "/cifs/s2"), (Ids{"net://SRV1/SHARE"}));
  // A destination that does not exist yet is looked up through its parent.
  EXPECT_EQ(IdsOf(table, "/data/new/dir/"), (Ids{"blk:8:0"}));
  // An empty path resolves to nothing, so Lookup fails.
  EXPECT_EQ(IdsOf(table, ""), (Ids{"<unknown>"}));
}

// One same-disk decision: name labels the generated test, netDrvMode is passed to Reset, and same
// is the answer expected for both argument orders.
struct SameDiskCase {
  std::string name;
  std::string src;
  std::string dst;
  int netDrvMode;
  bool same;
};

// Lets gtest print a case by its name instead of its raw bytes.
void PrintTo(const SameDiskCase& c, std::ostream* os) { *os << c.name; }

class SameDiskTest : public DriveTableTest, public ::testing::WithParamInterface<SameDiskCase> {};

TEST_P(SameDiskTest, Decides) {
  const SameDiskCase& c = GetParam();
  DriveTable table(machine.Sources(), &registry);
  table.Reset(c.netDrvMode);
  // Each case is checked in both orders, so IsSameDisk must be symmetric on every listed pair.
  EXPECT_EQ(table.IsSameDisk(c.src, c.dst, DiskMode::kAuto), c.same);
  EXPECT_EQ(table.IsSameDisk(c.dst, c.src, DiskMode::kAuto), c.same);
}

// Network modes as these cases use them: 0 matches only the same share (/nfs/a and /nfs/b differ),
// 1 matches shares of one server whatever the case or protocol, and 2 also joins different
// servers. A local disk matches no network mount here, and the empty path matches nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, SameDiskTest,
    ::testing::Values(SameDiskCase{"PartitionsOfOneDisk", "/", "/data", 0, true},
                      SameDiskCase{"MdMeetsPartitionOfMember", "/raid", "/sdb2", 0, true},
                      SameDiskCase{"MdOnOtherDisks", "/raid", "/data", 0, false},
                      SameDiskCase{"DmOverMd", "/lvm", "/sdb2", 0, true},
                      SameDiskCase{"DmOverWholeDisk", "/other", "/", 0, false},
                      SameDiskCase{"LoopOnRootDisk", "/loopfs", "/", 0, true},
                      SameDiskCase{"LoopOnUnlinkedFile", "/gonefs", "/", 0, false},
                      SameDiskCase{"BtrfsAnonymousDevice", "/btr", "/sde2", 0, true},
                      SameDiskCase{"SsdVsRoot", "/nvme", "/", 0, false},
                      SameDiskCase{"OneTmpfs", "/tmp/a", "/tmp/b/c", 0, true},
                      SameDiskCase{"TwoTmpfs", "/tmp", "/run", 0, false},
                      SameDiskCase{"TmpfsVsDisk", "/tmp", "/data", 0, false},
                      SameDiskCase{"ProcVsDisk", "/proc", "/", 0, false},
                      SameDiskCase{"NfsSharesOfOneServer", "/nfs/a", "/nfs/b", 0, false},
                      SameDiskCase{"NfsByServer", "/nfs/a", "/nfs/b", 1, true},
                      SameDiskCase{"NfsTwoServers", "/nfs/a", "/nfs/c", 1, false},
                      SameDiskCase{"NfsCommon", "/nfs/a", "/nfs/c", 2, true},
                      SameDiskCase{"CifsAndNfsCommon", "/cifs/s", "/nfs/c", 2, true},
                      SameDiskCase{"CifsSubdirOfShare", "/cifs/s", "/cifs/s2", 0, true},
                      SameDiskCase{"CifsAndNfsOfOneServer", "/cifs/s", "/nfs/a", 1, true},
                      SameDiskCase{"NetworkVsLocal", "/nfs/a", "/", 2, false},
                      SameDiskCase{"UnknownPath", "", "/", 0, false}),
    [](const ::testing::TestParamInfo<SameDiskCase>& info) { return info.param.name; });

TEST_F(DriveTableTest, DiskModeOverridesDetection) {
  DriveTable table(machine.Sources(), &registry);
  table.Reset(0);
  // kSame forces true even for tmpfs against a disk, and kDiff forces false for two partitions of
  // one disk.
  EXPECT_TRUE(table.IsSameDisk("/tmp", "/data", DiskMode::kSame));
  EXPECT_FALSE(table.IsSameDisk("/", "/data", DiskMode::kDiff));
}

// VolumeFlagsOf turns the kind of the resolved disks into VOL_ flags: a non-rotational disk gives
// VOL_SOLID_STATE, the card adds VOL_CARD, the WebDAV mount gives VOL_WEB_FOLDER, and an unknown
// path gives 0.
TEST_F(DriveTableTest, KindFlagsBecomeVolumeFlags) {
  DriveTable table(machine.Sources(), &registry);
  table.Reset(0);
  EXPECT_EQ(table.VolumeFlagsOf("/nvme"), VOL_SOLID_STATE);
  EXPECT_EQ(table.VolumeFlagsOf("/sd"), VOL_SOLID_STATE | VOL_CARD);
  EXPECT_EQ(table.VolumeFlagsOf("/dav"), VOL_WEB_FOLDER);
  EXPECT_EQ(table.VolumeFlagsOf("/"), 0u);
  // md over a solid-state and a spinning disk is not solid-state.
  EXPECT_EQ(table.VolumeFlagsOf("/raid"), 0u);
  EXPECT_EQ(table.VolumeFlagsOf("/nonexistent"), 0u);
}

// Disks whose rotational flag may lie: a hypervisor's disks claim to rotate
// whatever the host keeps them on.
//   vda (virtio): vda1 "/vm", vda2 "/vm2"; dm-2 over vda2 "/vmlvm";
//   loop2 on /vm/disk.img "/vmloop"; xvda (Xen) "/xen";
//   SCSI/ATA disks "/qemu", "/vbox", "/hyperv", "/vmware", and a real
//   spinning one "/hdd"
class AlternateTest : public DriveTableTest {
 protected:
  // Calls the base SetUp first so that every fixture mount is still present for the comparisons
  // below; AddDisk's default rotational=true makes each new disk claim to spin.
  void SetUp() override {
    DriveTableTest::SetUp();
    FakeMachine& m = machine;
    m.AddDisk("vda", {254, 0});
    // Puts vda on the virtio bus; its partitions, dm-2 over vda2 and loop2 over a file on vda1 all
    // resolve to this one disk.
    m.SetDiskDevice("vda", "virtio", "0x1af4");
    m.AddPartition("vda", "vda1", {254, 1});
    m.AddPartition("vda", "vda2", {254, 2});
    m.AddStacked("dm-2", {253, 2}, {"vda2"});
    m.AddLoop("loop2", {7, 2}, "/vm/disk.img");
    m.AddDisk("xvda", {202, 0});
    m.SetDiskDevice("xvda", "xen");
    // Inquiry vendor and model texts, space-padded to fixed widths; four match hypervisor disks
    // and the last a physical drive, all on the scsi bus.
    const struct {
      const char* name;
      DevNum dev;
      const char* vendor;
      const char* model;
    } scsi[] = {{"sdf", {8, 80}, "QEMU    ", "QEMU HARDDISK   "},
                {"sdg", {8, 96}, "ATA     ", "VBOX HARDDISK   "},
                {"sdh", {8, 112}, "Msft    ", "Virtual Disk    "},
                {"sdi", {8, 128}, "VMware, ", "VMware Virtual S"},
                {"sdj", {8, 144}, "ATA     ", "ST2000DM008-2FR1"}};
    for (const auto& d : scsi) {
      m.AddDisk(d.name, d.dev);
      m.SetDiskDevice(d.name, "scsi", d.vendor, d.model);
    }
    m.AddMount(70, {254, 1}, "/vm", "ext4", "/dev/vda1");
    m.AddPathOn("/vm/disk.img", {254, 1}, 70);
    m.AddMount(71, {254, 2}, "/vm2", "ext4", "/dev/vda2");
    m.AddMount(72, {253, 2}, "/vmlvm", "xfs", "/dev/mapper/vg-vm");
    m.AddMount(73, {7, 2}, "/vmloop", "ext4", "/dev/loop2");
    m.AddMount(74, {202, 0}, "/xen", "ext4", "/dev/xvda");
    m.AddMount(75, {8, 80}, "/qemu", "ext4", "/dev/sdf");
    m.AddMount(76, {8, 96}, "/vbox", "ext4", "/dev/sdg");
    m.AddMount(77, {8, 112}, "/hyperv", "ntfs3", "/dev/sdh");
    m.AddMount(78, {8, 128}, "/vmware", "ext4", "/dev/sdi");
    m.AddMount(79, {8, 144}, "/hdd", "ext4", "/dev/sdj");
  }
};

// Same shape as SameDiskCase, but the expectation is the answer of MustAlternate.
struct AlternateCase {
  std::string name;
  std::string src;
  std::string dst;
  int netDrvMode;
  bool alternate;
};

void PrintTo(const AlternateCase& c, std::ostream* os) { *os << c.name; }

class AlternateCaseTest : public AlternateTest,
                          public ::testing::WithParamInterface<AlternateCase> {};

TEST_P(AlternateCaseTest, Decides) {
  const AlternateCase& c = GetParam();
  DriveTable table(machine.Sources(), &registry);
  table.Reset(c.netDrvMode);
  // MustAlternate is expected true only when both paths are on one disk that may rotate, or whose
  // kind cannot be told; it is checked in both orders like IsSameDisk.
  EXPECT_EQ(table.MustAlternate(c.src, c.dst, DiskMode::kAuto), c.alternate);
  EXPECT_EQ(table.MustAlternate(c.dst, c.src, DiskMode::kAuto), c.alternate);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AlternateCaseTest,
    ::testing::Values(AlternateCase{"RotatingDisk", "/", "/data", 0, true},
                      AlternateCase{"RotatingScsiDisk", "/hdd/a", "/hdd/b", 0, true},
                      AlternateCase{"SolidState", "/nvme/a", "/nvme/b", 0, false},
                      AlternateCase{"VirtioPartitions", "/vm", "/vm2", 0, false},
                      AlternateCase{"DmOverVirtio", "/vmlvm", "/vm", 0, false},
                      AlternateCase{"LoopOnVirtio", "/vmloop", "/vm", 0, false},
                      AlternateCase{"Xen", "/xen/a", "/xen/b", 0, false},
                      AlternateCase{"QemuScsi", "/qemu/a", "/qemu/b", 0, false},
                      AlternateCase{"VirtualBoxAta", "/vbox/a", "/vbox/b", 0, false},
                      AlternateCase{"HyperV", "/hyperv/a", "/hyperv/b", 0, false},
                      AlternateCase{"VMware", "/vmware/a", "/vmware/b", 0, false},
                      // md over a solid-state and a spinning disk still has the spinning one.
                      AlternateCase{"MdWithASpinningMember", "/raid", "/sdb2", 0, true},
                      // Without a block device nothing tells what the volume rests on.
                      AlternateCase{"OneTmpfs", "/tmp/a", "/tmp/b", 0, true},
                      AlternateCase{"NfsByServer", "/nfs/a", "/nfs/b", 1, true},
                      // Different disks never alternate, whatever they are.
                      AlternateCase{"VirtioVsRotating", "/vm", "/", 0, false},
                      AlternateCase{"TwoRotatingDisks", "/hdd", "/", 0, false},
                      AlternateCase{"UnknownPath", "", "/", 0, false}),
    [](const ::testing::TestParamInfo<AlternateCase>& info) { return info.param.name; });

TEST_F(AlternateTest, DiskModeOverridesTheDevice) {
  DriveTable table(machine.Sources(), &registry);
  table.Reset(0);
  // kSame forces alternation even for a virtual disk and for two different disks.
  EXPECT_TRUE(table.MustAlternate("/vm", "/vm2", DiskMode::kSame));
  EXPECT_TRUE(table.MustAlternate("/nvme", "/", DiskMode::kSame));
  EXPECT_FALSE(table.MustAlternate("/", "/data", DiskMode::kDiff));
  // The decision leaves the disk identity alone: a virtual disk is still one disk.
  EXPECT_TRUE(table.IsSameDisk("/vm", "/vm2", DiskMode::kAuto));
  EXPECT_TRUE(table.IsSameDisk("/vmloop", "/vmlvm", DiskMode::kAuto));
  // and a virtual disk does not pass for solid-state.
  EXPECT_EQ(table.VolumeFlagsOf("/vm"), 0u);
}

// Once ApplyRaidMap lists /raid, a source on /raid or below it never shares a disk and contributes
// no slot bits, while /sdb2 keeps its mask.
TEST_F(DriveTableTest, RaidMapSourceNeverSharesAndAddsNoBits) {
  DriveTable table(machine.Sources(), &registry);
  table.Reset(0);
  // The other two entries, "C" and a path with no mount, must not disturb the results below.
  table.ApplyRaidMap("/raid|C|/does/not/exist");
  EXPECT_FALSE(table.IsSameDisk("/raid", "/sdb2", DiskMode::kAuto));
  EXPECT_FALSE(table.IsSameDisk("/raid/sub/dir", "/sdb2", DiskMode::kAuto));
  // Only a source on a RAID mount is exempt, not a destination there.
  EXPECT_TRUE(table.IsSameDisk("/sdb2", "/raid", DiskMode::kAuto));
  EXPECT_EQ(table.DiskMaskOf("/raid"), 0u);
  EXPECT_NE(table.DiskMaskOf("/sdb2"), 0u);
}

// ApplyDriveMap takes comma-separated groups, each a "|"-separated list of mount paths; the paths
// of one group count as one disk, with the id "map:N" by group position.
TEST_F(DriveTableTest, DriveMapGroupsAndSplitsMounts) {
  DriveTable table(machine.Sources(), &registry);
  table.Reset(0);
  // Group 1 joins two disks; group 2 and 3 split one disk; "C" and the
  // missing mount are ignored.
  table.ApplyDriveMap("/nvme|/other|C,/,/data|/does/not/exist");
  EXPECT_TRUE(table.IsSameDisk("/nvme", "/other", DiskMode::kAuto));
  EXPECT_FALSE(table.IsSameDisk("/", "/data", DiskMode::kAuto));
  // An unlisted mount keeps its detected disks.
  EXPECT_FALSE(table.IsSameDisk("/loopfs", "/", DiskMode::kAuto));
  // /data/x falls back to /data, which is in the third group, so its only id is "map:3".
  EXPECT_EQ(IdsOf(table, "/data/x"), (std::vector<std::string>{"map:3"}));
  EXPECT_EQ(IdsOf(table, "/loopfs"), (std::vector<std::string>{"blk:8:0"}));
  // The map leaves the kind of the real disks alone.
  EXPECT_EQ(table.VolumeFlagsOf("/nvme"), VOL_SOLID_STATE);

  // Reset forgets the map.
  table.Reset(0);
  // After Reset the detected ids return: one disk for / and /data, separate disks for /nvme and
  // /other.
  EXPECT_TRUE(table.IsSameDisk("/", "/data", DiskMode::kAuto));
  EXPECT_FALSE(table.IsSameDisk("/nvme", "/other", DiskMode::kAuto));
}

// DiskMaskOf gives one registry slot bit per leaf disk; paths on the same disk share bits, and no
// disk bit lies below kFirstDiskSlot.
TEST_F(DriveTableTest, DisksTakeSharedSlots) {
  DriveTable table(machine.Sources(), &registry);
  table.Reset(0);
  uint64_t root = table.DiskMaskOf("/");
  uint64_t raid = table.DiskMaskOf("/raid");
  EXPECT_EQ(std::bitset<64>(root).count(), 1u);
  EXPECT_EQ(std::bitset<64>(raid).count(), 2u);  // one bit per leaf disk
  EXPECT_EQ(root & raid, 0u);
  EXPECT_EQ(root & ((uint64_t{1} << DriveTable::kFirstDiskSlot) - 1), 0u);
  // /loopfs resolves through its backing file to sda, so it carries root's bit.
  EXPECT_EQ(table.DiskMaskOf("/loopfs"), root);
  // /sdb2 is on sdb, one of md0's members, so it shares one of /raid's two bits.
  EXPECT_NE(table.DiskMaskOf("/sdb2") & raid, 0u);
  // The probe does not know this path, so it is looked up through its parent "/" and gets root's
  // mask.
  EXPECT_EQ(table.DiskMaskOf("/nonexistent-root-child"), root);
}

// When the shared block cannot answer (0) or is full (-1), disks keep their
// identity but claim no bit; never the bit of slot 0.
TEST_F(DriveTableTest, RegistryWithoutAnswerLeavesMaskEmpty) {
  // Each answer, 64 and 25 included, is expected to leave the mask empty while the identity still
  // makes / and /data one disk; a fresh table is built for every answer.
  for (int answer : {0, -1, 64, 25}) {
    SCOPED_TRACE(answer);
    registry.fixedAnswer = answer;
    DriveTable table(machine.Sources(), &registry);
    table.Reset(0);
    EXPECT_EQ(table.DiskMaskOf("/"), 0u);
    EXPECT_TRUE(table.IsSameDisk("/", "/data", DiskMode::kAuto));
  }
  // With no registry at all the table still resolves disks but hands out no bits.
  DriveTable noRegistry(machine.Sources(), nullptr);
  noRegistry.Reset(0);
  EXPECT_EQ(noRegistry.DiskMaskOf("/"), 0u);
  EXPECT_TRUE(noRegistry.IsSameDisk("/loopfs", "/data", DiskMode::kAuto));
}

// Once a mount is resolved its ids are kept until Reset: after the sysfs tree is removed, a path
// under /raid still gets the same two disks.
TEST_F(DriveTableTest, SecondQueryOfAMountIsAnsweredFromCache) {
  DriveTable table(machine.Sources(), &registry);
  table.Reset(0);
  ASSERT_EQ(IdsOf(table, "/raid"), (std::vector<std::string>{"blk:8:16", "blk:8:32"}));
  int calls = registry.calls;
  machine.RemoveSysTree();
  EXPECT_EQ(IdsOf(table, "/raid/x"), (std::vector<std::string>{"blk:8:16", "blk:8:32"}));
  // An unchanged call count shows that no disk was registered again for the cached mount.
  EXPECT_EQ(registry.calls, calls);
  // Reset probes again: without sysfs the md device is an opaque disk.
  table.Reset(0);
  // md0 (9:0) without its slaves directory can no longer be climbed, so it is kept as its own
  // disk.
  EXPECT_EQ(IdsOf(table, "/raid"), (std::vector<std::string>{"blk:9:0"}));
}

// /late is appended to mountinfo after Reset read it; Lookup must still find its mount id and
// resolve it to sdd.
TEST_F(DriveTableTest, FindsAMountMadeAfterTheTableWasRead) {
  DriveTable table(machine.Sources(), &registry);
  table.Reset(0);
  ASSERT_EQ(IdsOf(table, "/"), (std::vector<std::string>{"blk:8:0"}));
  machine.AddMount(50, {8, 48}, "/late", "ext4", "/dev/sdd");
  EXPECT_EQ(IdsOf(table, "/late"), (std::vector<std::string>{"blk:8:48"}));
}

TEST_F(DriveTableTest, PathMissingFromMountTableIsUnknown) {
  DriveTable table(machine.Sources(), &registry);
  table.Reset(0);
  // /orphan claims mount id 99, which no mountinfo line has, and /denied/x makes the probe fail;
  // neither falls back to a parent, so both are unknown.
  machine.AddPathOn("/orphan", {8, 99}, 99);
  machine.probe().AddFailure("/denied/x");
  EXPECT_EQ(IdsOf(table, "/orphan"), (std::vector<std::string>{"<unknown>"}));
  EXPECT_EQ(IdsOf(table, "/denied/x"), (std::vector<std::string>{"<unknown>"}));
  // An unknown path is not the same disk even as itself, and it gets an empty mask.
  EXPECT_FALSE(table.IsSameDisk("/orphan", "/orphan", DiskMode::kAuto));
  EXPECT_EQ(table.DiskMaskOf("/orphan"), 0u);

  // A table whose mountinfo file is missing finds no mount, so even two partitions of one disk are
  // not judged the same.
  DiskSources noMountInfo = machine.Sources();
  noMountInfo.mountInfoPath += ".missing";
  DriveTable blind(noMountInfo, &registry);
  blind.Reset(0);
  EXPECT_FALSE(blind.IsSameDisk("/", "/data", DiskMode::kAuto));
}

// Stacks that loop back on themselves (only a damaged or fake tree has
// them) end instead of recursing forever.
TEST_F(DriveTableTest, CyclicStacksEnd) {
  // dm-8 and dm-9 list each other as slaves; Lookup must still return and give some id.
  machine.AddStacked("dm-8", {253, 8}, {"dm-9"});
  machine.AddStacked("dm-9", {253, 9}, {"dm-8"});
  machine.AddMount(60, {253, 8}, "/cycle", "ext4", "/dev/dm-8");
  // loop5's backing file lies on loop5's own mount (AddPathOn below), so following it leads back
  // to the start; the loop is kept as its own disk, blk:7:5.
  machine.AddLoop("loop5", {7, 5}, "/selfloop/img");
  machine.AddMount(61, {7, 5}, "/selfloop", "ext4", "/dev/loop5");
  machine.AddPathOn("/selfloop/img", {7, 5}, 61);
  DriveTable table(machine.Sources(), &registry);
  table.Reset(0);
  DriveInfo info;
  ASSERT_TRUE(table.Lookup("/cycle", &info));
  EXPECT_FALSE(info.ids.empty());
  ASSERT_TRUE(table.Lookup("/selfloop", &info));
  EXPECT_EQ(info.ids, (std::vector<std::string>{"blk:7:5"}));
}

// Slot bookkeeping without sources or registry: SetDriveId gives a slot an identity, GroupMask
// returns the bits of every slot with that identity, and WidenMask widens a mask to whole groups.
TEST(DriveSlotTest, EqualIdentitiesFormOneGroup) {
  DriveTable table(DiskSources{}, nullptr);
  table.Reset(0);
  table.SetDriveId(30, "blk:8:0");
  table.SetDriveId(31, "blk:8:16");
  table.SetDriveId(32, "blk:8:0");
  const uint64_t bit30 = uint64_t{1} << 30;
  const uint64_t bit31 = uint64_t{1} << 31;
  const uint64_t bit32 = uint64_t{1} << 32;
  EXPECT_EQ(table.GroupMask(30), bit30 | bit32);
  EXPECT_EQ(table.GroupMask(32), bit30 | bit32);
  EXPECT_EQ(table.GroupMask(31), bit31);
  // bit30 alone widens to bit30|bit32 because slots 30 and 32 share "blk:8:0".
  EXPECT_EQ(table.WidenMask(bit30), bit30 | bit32);
  // A slot that gets another identity leaves its old group.
  table.SetDriveId(32, "blk:8:16");
  EXPECT_EQ(table.GroupMask(30), bit30);
  EXPECT_EQ(table.GroupMask(31), bit31 | bit32);
  // Out-of-range slots are ignored.
  table.SetDriveId(-1, "x");
  // Neither -1 nor 64 is a slot, so nothing is stored and GroupMask(64) is 0.
  table.SetDriveId(64, "x");
  EXPECT_EQ(table.GroupMask(64), 0u);
  // Reset clears every slot identity as well.
  table.Reset(0);
  EXPECT_EQ(table.GroupMask(30), 0u);
}

struct ServerCase {
  std::string name;
  std::string source;
  std::string server;
};

void PrintTo(const ServerCase& c, std::ostream* os) { *os << c.name; }

class NetworkServerTest : public ::testing::TestWithParam<ServerCase> {};

// NetworkServerOf returns the server part of a mount source, in the case it was written in.
TEST_P(NetworkServerTest, Extracts) {
  EXPECT_EQ(NetworkServerOf(GetParam().source), GetParam().server);
}

// User names, credentials, URL ports and paths are stripped, IPv6 brackets stay, a monitor list
// with ports is kept whole, a source with no separator such as a 9p tag comes back unchanged, and
// empty stays empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, NetworkServerTest,
    ::testing::Values(
        ServerCase{"Nfs", "srv:/export/a", "srv"},
        ServerCase{"NfsIpv6", "[fe80::1]:/export", "[fe80::1]"},
        ServerCase{"Cifs", "//srv/share/sub", "srv"}, ServerCase{"CifsServerOnly", "//srv", "srv"},
        ServerCase{"Sshfs", "user@host:/home", "host"}, ServerCase{"SshfsHome", "host:", "host"},
        ServerCase{"Ceph", "m1:6789,m2:6789:/", "m1:6789,m2:6789"},
        ServerCase{"Url", "https://u:p@dav.example:8443/x", "dav.example"},
        ServerCase{"UrlIpv6", "https://[::1]:443/x", "[::1]"},
        ServerCase{"NinePTag", "hostshare", "hostshare"}, ServerCase{"Empty", "", ""}),
    [](const ::testing::TestParamInfo<ServerCase>& info) { return info.param.name; });

}  // namespace
}  // namespace trx
