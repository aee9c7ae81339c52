// The security and EA blocks on every test volume: owner, group, setgid and sticky bits, POSIX
// ACLs (set with setfacl) and user.* attributes (set with setfattr) survive a read from one
// object and an apply to another; malformed blocks are refused untouched.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "tests/engine/file_sys_fixture.h"
#include "tests/support/run_as.h"
#include "tests/support/tree_builder.h"

namespace trx::test {
namespace {

// Runs only with io_uring off, on temp, tmpfs and ext4 volumes (see the instantiation). It skips
// unless both setfacl and setfattr exist, because the tests build their sources with those tools.
class ExtraDataTest : public FileSysTest {
 protected:
  void SetUp() override {
    FileSysTest::SetUp();
    // Stops when the base SetUp skipped for lack of a volume or failed, so the tool check runs
    // only on a working fixture.
    if (IsSkipped() || HasFatalFailure()) return;
    if (!HaveTool("setfacl") || !HaveTool("setfattr")) GTEST_SKIP() << "acl and attr tools missing";
  }
  void Run(const std::vector<std::string>& argv) {
    std::string out;
    // Fails the test with the command's output when its exit status is not zero.
    ASSERT_EQ(RunCommand(argv, &out), 0) << argv[0] << ": " << out;
  }
  // Reads both blocks of name through a handle.
  void ReadBlocks(const std::string& name, bool dir, std::string* sec, std::string* ea) {
    SysErr err;
    // Directories are opened through OpenDir and files through OpenFile with default options; both
    // blocks are then read from the same handle.
    if (dir) {
      DirHandle h;
      ASSERT_TRUE(posixFs->OpenDir(rootDir, name, false, &h, &err)) << SysErrText(err);
      ASSERT_TRUE(posixFs->ReadExtra(h, ExtraKind::kSecurity, sec, &err)) << SysErrText(err);
      ASSERT_TRUE(posixFs->ReadExtra(h, ExtraKind::kEa, ea, &err)) << SysErrText(err);
      return;
    }
    FileHandle h;
    ASSERT_TRUE(posixFs->OpenFile(rootDir, name, OpenOpts(), &h, &err)) << SysErrText(err);
    ASSERT_TRUE(posixFs->ReadExtra(h, ExtraKind::kSecurity, sec, &err)) << SysErrText(err);
    ASSERT_TRUE(posixFs->ReadExtra(h, ExtraKind::kEa, ea, &err)) << SysErrText(err);
  }
};

TEST_P(ExtraDataTest, FileAndDirectoryBlocksRoundTrip) {
  // Owner and group are changed and checked only as root, since chown to other ids needs
  // privilege.
  const bool root = geteuid() == 0;
  ASSERT_TRUE(WriteTestFile(PathOf("src"), "data"));
  ASSERT_TRUE(MakeTestDir(PathOf("srcdir")));
  if (root) {
    ASSERT_EQ(chown(PathOf("src").c_str(), 1234, 5678), 0);
    ASSERT_EQ(chown(PathOf("srcdir").c_str(), 4321, 8765), 0);
  }
  ASSERT_EQ(chmod(PathOf("src").c_str(), 02750), 0);
  ASSERT_EQ(chmod(PathOf("srcdir").c_str(), 03775), 0);  // setgid and sticky
  // Named-user and named-group entries give the file an access ACL, while the directory gets only
  // a default ACL.
  Run({"setfacl", "-m", "u:65534:r-x,g:65534:r--", PathOf("src")});
  Run({"setfacl", "-d", "-m", "u:65534:rwx", PathOf("srcdir")});
  Run({"setfattr", "-n", "user.bin", "-v", "0x00ff0102", PathOf("src")});
  Run({"setfattr", "-n", "user.text", "-v", "hello", PathOf("src")});
  // The verify tag is also set on the source so the check below can show it is left out of the EA
  // block.
  Run({"setfattr", "-n", "user.tx_verify", "-v", "tag", PathOf("src")});
  Run({"setfattr", "-n", "user.dirattr", "-v", "d", PathOf("srcdir")});

  std::string fileSec, fileEa, dirSec, dirEa;
  ReadBlocks("src", false, &fileSec, &fileEa);
  ReadBlocks("srcdir", true, &dirSec, &dirEa);
  EXPECT_NE(fileSec.find("system.posix_acl_access"), std::string::npos);
  EXPECT_NE(dirSec.find("system.posix_acl_default"), std::string::npos);
  EXPECT_NE(fileEa.find("user.bin"), std::string::npos);
  EXPECT_EQ(fileEa.find("user.tx_verify"), std::string::npos) << "the verify tag is not an EA";

  // Targets start different: another owner, mode, an ACL and attributes of their own.
  ASSERT_TRUE(WriteTestFile(PathOf("dst"), "other"));
  ASSERT_TRUE(MakeTestDir(PathOf("dstdir")));
  // dst starts with its own ACL, a stale attribute and its own verify tag. A correct apply must
  // replace the ACL, remove the stale attribute and keep the tag.
  Run({"setfacl", "-m", "u:1:rwx", PathOf("dst")});
  Run({"setfattr", "-n", "user.stale", "-v", "old", PathOf("dst")});
  Run({"setfattr", "-n", "user.tx_verify", "-v", "keep", PathOf("dst")});
  SysErr err;
  {
    OpenOpts w;
    w.access = OpenAccess::kWrite;
    FileHandle h;
    ASSERT_TRUE(posixFs->OpenFile(rootDir, "dst", w, &h, &err));
    ASSERT_TRUE(posixFs->ApplyExtra(h, ExtraKind::kSecurity, fileSec, &err)) << SysErrText(err);
    ASSERT_TRUE(posixFs->ApplyExtra(h, ExtraKind::kEa, fileEa, &err)) << SysErrText(err);
    DirHandle d;
    ASSERT_TRUE(posixFs->OpenDir(rootDir, "dstdir", false, &d, &err));
    ASSERT_TRUE(posixFs->ApplyExtra(d, ExtraKind::kSecurity, dirSec, &err)) << SysErrText(err);
    ASSERT_TRUE(posixFs->ApplyExtra(d, ExtraKind::kEa, dirEa, &err)) << SysErrText(err);
  }
  std::string sec, ea;
  ReadBlocks("dst", false, &sec, &ea);
  // Byte equality of the re-read blocks shows the apply reproduced exactly what the blocks hold,
  // with nothing left over from the target.
  EXPECT_EQ(sec, fileSec);
  EXPECT_EQ(ea, fileEa);
  ReadBlocks("dstdir", true, &sec, &ea);
  EXPECT_EQ(sec, dirSec);
  EXPECT_EQ(ea, dirEa);

  struct stat st {};
  ASSERT_EQ(stat(PathOf("dst").c_str(), &st), 0);
  // setfacl recomputes the mask as the union of the group entries, r-x here, which matches the
  // group bits of 02750.
  EXPECT_EQ(st.st_mode & 07777, 02750u & 07777) << "the ACL mask keeps the group bits";
  ASSERT_EQ(stat(PathOf("dstdir").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07000, 03000u);
  if (root) {
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 8765u);
  }
  char value[16];
  // getxattr returns the value length: 4 is the size of the destination's own "keep", not the
  // source's 3-byte "tag".
  EXPECT_EQ(getxattr(PathOf("dst").c_str(), "user.tx_verify", value, sizeof value), 4)
      << "the destination's verify tag stays";
  // Applying the EA block removed user.stale, so the apply replaces the target's whole user.* set
  // and does not merge into it.
  EXPECT_LT(getxattr(PathOf("dst").c_str(), "user.stale", value, sizeof value), 0);
  std::string tag;
  FileHandle h;
  ASSERT_TRUE(posixFs->OpenFile(rootDir, "dst", OpenOpts(), &h, &err));
  ASSERT_TRUE(posixFs->ReadXattr(h, "user.tx_verify", 512, &tag, &err));
  EXPECT_EQ(tag, "keep");
  // A missing attribute makes ReadXattr fail with kNotFound.
  EXPECT_FALSE(posixFs->ReadXattr(h, "user.none", 512, &tag, &err));
  EXPECT_EQ(err.cls, ErrClass::kNotFound);

  // A source without ACLs leaves none on the copy.
  ASSERT_TRUE(WriteTestFile(PathOf("plain"), "x"));
  std::string plainSec, plainEa;
  ReadBlocks("plain", false, &plainSec, &plainEa);
  // plain has no ACLs, so applying its block by name must strip dst's access ACL.
  ASSERT_TRUE(posixFs->ApplyExtraAt(rootDir, "dst", ExtraKind::kSecurity, plainSec, &err))
      << SysErrText(err);
  EXPECT_LT(getxattr(PathOf("dst").c_str(), "system.posix_acl_access", value, sizeof value), 0);
}

TEST_P(ExtraDataTest, SymlinksCarryOwnerOnly) {
  SysErr err;
  ASSERT_TRUE(posixFs->MakeSymlinkAt(rootDir, "a", "target", &err));
  ASSERT_TRUE(posixFs->MakeSymlinkAt(rootDir, "b", "target", &err));
  if (geteuid() == 0) {
    // Only the link itself is chowned; lchown does not follow it.
    ASSERT_EQ(lchown(PathOf("a").c_str(), 777, 888), 0);
  }
  std::string sec;
  ASSERT_TRUE(posixFs->ReadExtraAt(rootDir, "a", ExtraKind::kSecurity, &sec, &err))
      << SysErrText(err);
  // Even a symlink's security block carries a posix.owner record.
  EXPECT_NE(sec.find("posix.owner"), std::string::npos);
  ASSERT_TRUE(posixFs->ApplyExtraAt(rootDir, "b", ExtraKind::kSecurity, sec, &err))
      << SysErrText(err);
  struct stat st {};
  ASSERT_EQ(lstat(PathOf("b").c_str(), &st), 0);
  if (geteuid() == 0) {
    EXPECT_EQ(st.st_uid, 777u);
  }
  // The target name never exists, so a failing stat shows the apply did not follow the link and
  // create it.
  ASSERT_EQ(stat(PathOf("b").c_str(), &st), -1) << "the link's target must not be created";
}

TEST_P(ExtraDataTest, MalformedBlocksAreRefusedUntouched) {
  ASSERT_TRUE(WriteTestFile(PathOf("f"), "x"));
  ASSERT_EQ(chmod(PathOf("f").c_str(), 0640), 0);
  std::string sec, ea;
  ReadBlocks("f", false, &sec, &ea);
  ASSERT_GE(sec.size(), kExtraRecordHeaderSize);
  // Builds one raw record. Each integer is written low byte first: a 4-byte kind, 4 zero bytes, an
  // 8-byte value length and a 4-byte name length, followed by the name and the value. The value
  // length therefore sits at offset 8, which the huge size case overwrites with a length far past
  // the block's end.
  auto record = [](uint32_t kind, const std::string& name, const std::string& value) {
    std::string r;
    auto put = [&r](uint64_t v, int n) {
      for (int i = 0; i < n; ++i) r.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    put(kind, 4);
    put(0, 4);
    put(value.size(), 8);
    put(name.size(), 4);
    return r + name + value;
  };
  struct Case {
    const char* what;
    ExtraKind kind;
    std::string block;
  } cases[] = {
      {"cut header", ExtraKind::kSecurity, sec.substr(0, 10)},
      {"cut value", ExtraKind::kSecurity, sec.substr(0, sec.size() - 1)},
      {"wrong kind", ExtraKind::kEa, sec},
      {"foreign namespace", ExtraKind::kEa, record(2, "security.selinux", "x")},
      {"NUL in name", ExtraKind::kEa, record(2, std::string("user.a\0b", 8), "x")},
      {"short owner", ExtraKind::kSecurity, record(3, "posix.owner", "1234")},
      {"huge size", ExtraKind::kEa,
       record(2, "user.a", "").replace(8, 8, "\xff\xff\xff\xff\xff\xff\xff\x7f")},
  };
  // Each case must fail with kInvalidParam. The checks after the loop show that no case changed f:
  // its mode stays 0640 and no user.a appears.
  for (const Case& c : cases) {
    SysErr err;
    EXPECT_FALSE(posixFs->ApplyExtraAt(rootDir, "f", c.kind, c.block, &err)) << c.what;
    EXPECT_EQ(err.cls, ErrClass::kInvalidParam) << c.what;
  }
  struct stat st {};
  ASSERT_EQ(stat(PathOf("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  char value[8];
  EXPECT_LT(getxattr(PathOf("f").c_str(), "user.a", value, sizeof value), 0);
}

// Carries the volume path and the security block from the parent to ApplyRootOwnedBlock.
struct ApplyAsNobody {
  std::string dir;
  std::string block;
};

// Child body: a block naming root as owner is refused (chown), yet its mode is still applied.
int ApplyRootOwnedBlock(void* ctx) {
  auto* c = static_cast<ApplyAsNobody*>(ctx);
  PosixFileSys fs;
  SysErr err;
  DirHandle dir;
  if (!fs.OpenDir(DirHandle::Cwd(), c->dir, false, &dir, &err)) return 1;
  if (fs.ApplyExtraAt(dir, "mine", ExtraKind::kSecurity, c->block, &err)) return 2;
  if (err.cls != ErrClass::kAccessDenied) return 3;
  EntryInfo info;
  if (!fs.StatAt(dir, "mine", false, &info, &err)) return 4;
  // mine started at 0600, so 0604 proves the block's mode was applied even though the call
  // reported failure.
  return (info.mode & 07777) == 0604 ? 0 : 5;
}

TEST_P(ExtraDataTest, OwnerRefusedButModeApplied) {
  // Root is needed to hand mine to nobody and to drop to that uid.
  if (geteuid() != 0 || !CanRunAsNobody()) GTEST_SKIP() << "needs root to drop to uid 65534";
  ASSERT_TRUE(WriteTestFile(PathOf("model"), "x"));
  ASSERT_EQ(chmod(PathOf("model").c_str(), 0604), 0);
  ASSERT_TRUE(WriteTestFile(PathOf("mine"), "x"));
  ASSERT_EQ(chown(PathOf("mine").c_str(), kNobodyId, kNobodyId), 0);
  ASSERT_EQ(chmod(PathOf("mine").c_str(), 0600), 0);
  std::string sec, ea;
  // model is created by root, so its block names root as owner, which nobody cannot apply.
  ReadBlocks("model", false, &sec, &ea);  // owner root:root
  ApplyAsNobody ctx{testVolume->Path(), sec};
  EXPECT_EQ(RunInChildAsNobody(ApplyRootOwnedBlock, &ctx), 0);
}

// All three volumes run with io_uring off only.
INSTANTIATE_TEST_SUITE_P(Volumes, ExtraDataTest,
                         testing::Values(FsParam{VolumeKind::kTemp, false},
                                         FsParam{VolumeKind::kTmpfs, false},
                                         FsParam{VolumeKind::kExt4, false}),
                         FsParamName);

}  // namespace
}  // namespace trx::test
