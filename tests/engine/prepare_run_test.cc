// Run preparation: every refusal with its exact error line, the identity checks that keep a
// run from copying into itself, the include-self rules, and the error report's decisions.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "drives/drive_table.h"
#include "engine/byte_units.h"
#include "engine/engine.h"
#include "engine/tarvonix.h"
#include "foundation/path_array.h"
#include "tests/support/case_name.h"
#include "tests/support/mounts.h"
#include "tests/support/temp_dir.h"

namespace trx {
namespace {

std::string ReplaceAll(std::string text, const std::string& token, const std::string& with) {
  for (size_t at = text.find(token); at != std::string::npos;
       at = text.find(token, at + with.size())) {
    text.replace(at, token.size(), with);
  }
  return text;
}

// Answers ConfirmNotify with a fixed result and remembers what it was asked.
class FakeNotifier : public RunNotifier {
 public:
  // Posted notices need no answer, so only their kind is recorded, under the same lock as the
  // questions.
  void PostNotify(uint32_t, NotifyKind kind) override {
    std::lock_guard<std::mutex> guard(lock);
    posted.push_back(kind);
  }
  // Copies the engine's question into asked before it writes the fixed answer into it. asked
  // therefore shows what the engine sent, and the engine reads back answer. The return value is
  // deliver; UndeliverableQuestionStopsTheRun sets it to false to show that an unanswered question
  // stops the run.
  bool SendNotify(uint32_t msg, NotifyKind kind, ErrConfirm* confirm) override {
    std::lock_guard<std::mutex> guard(lock);
    lastMsg = msg;
    sent.push_back(kind);
    if (confirm != nullptr) {
      asked.push_back(*confirm);
      confirm->result = answer;
    }
    return deliver;
  }

  std::mutex lock;
  ConfirmAnswer answer = ConfirmAnswer::kContinue;
  bool deliver = true;
  uint32_t lastMsg = 0;
  std::vector<NotifyKind> posted;
  std::vector<NotifyKind> sent;
  std::vector<ErrConfirm> asked;
};

// A temporary tree:
//   @/a/            @/a/b/          @/a/f.txt
//   @/file          @/dangling -> @/missing
//   @/lnk -> @/a    @/up -> @       @/rootlink -> /
class PrepareRunTest : public ::testing::Test {
 protected:
  // Symlink targets are absolute paths, so they resolve the same way from any working directory.
  // "up" points back at the root, so paths through it reach the tree a second time, and "rootlink"
  // reaches "/".
  void SetUp() override {
    root = tmp.Path();
    ASSERT_FALSE(root.empty());
    ASSERT_EQ(mkdir(Sub("a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(Sub("a/b").c_str(), 0755), 0);
    std::ofstream(Sub("a/f.txt")) << "data";
    std::ofstream(Sub("file")) << "data";
    ASSERT_EQ(symlink(Sub("missing").c_str(), Sub("dangling").c_str()), 0);
    ASSERT_EQ(symlink(Sub("a").c_str(), Sub("lnk").c_str()), 0);
    ASSERT_EQ(symlink(root.c_str(), Sub("up").c_str()), 0);
    ASSERT_EQ(symlink("/", Sub("rootlink").c_str()), 0);
  }

  // Plain concatenation with no normalisation, so the result matches the absolute paths that the
  // refusal lines report.
  std::string Sub(const std::string& rel) const { return root + "/" + rel; }
  // "@" in a test text stands for the temporary directory.
  std::string At(const std::string& text) const { return ReplaceAll(text, "@", root); }

  // The shared base request: AutoStop (the first error stops the run), case-sensitive paths, and a
  // 512 MiB main buffer. That buffer is well above the 17 MiB minimum, so no case is refused for
  // its buffer unless it lowers bufSize itself.
  RunRequest Request(CopyMode mode, OverwriteRule rule = OverwriteRule::BySizeDate) const {
    RunRequest r;
    r.errorPolicy = AutoStop;
    r.mode = mode;
    r.overwrite = rule;
    r.flags = CF_CASE_SENSE;
    r.bufSize = 512 * kMiB;
    r.maxOvlSize = kMiB;
    r.maxOvlNum = 8;
    return r;
  }

  // Expands "@" in every source and destination and passes two empty lists for the last two
  // PrepareRun arguments. The same engine serves every call, so a test may prepare several runs in
  // a row.
  bool Prepare(RunRequest* r, const std::vector<std::string>& src,
               const std::vector<std::string>& dst) {
    std::vector<std::string> s, d;
    for (const std::string& p : src) s.push_back(At(p));
    for (const std::string& p : dst) d.push_back(At(p));
    return engine.PrepareRun(r, s, d, {}, {});
  }

  // Copies the whole error log from offset 0. The bind-mount tests expect only the latest
  // refusal's line after a second Prepare, so each new preparation starts with an empty log.
  std::string Errors() const {
    std::string out;
    engine.Errors().CopyFrom(0, &out);
    return out;
  }

  test::TempDir tmp;
  std::string root;
  DriveTable drives{DiskSources{}, nullptr};
  Tarvonix engine{FileSys::Default(), &drives};
};

// ---------------------------------------------------------------------------------------------
// Refusals

struct RefusalCase {
  // Used as the parameter's printed name by PrintTo and CaseName, so it must be unique and usable
  // as a test name.
  const char* name;
  CopyMode mode;
  uint64_t flags;   // added to CF_CASE_SENSE
  int overwrite;    // 0: BySizeDate
  // A zero in overwrite or bufSize keeps the base request's value, so each case states only what
  // it changes.
  int64_t bufSize;  // 0: 512 MiB
  std::vector<std::string> src;
  std::vector<std::string> dst;
  const char* line;  // the whole error text, "@" = the temporary directory
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class PrepareRunRefusalTest : public PrepareRunTest,
                              public ::testing::WithParamInterface<RefusalCase> {};

// Overwrite is applied through a cast from int, so that a value outside the enum (4) can reach the
// validation. Each refusal must fail, leave exactly its one line in the log, and set the abort
// flag.
TEST_P(PrepareRunRefusalTest, FailsWithItsExactLine) {
  const RefusalCase& c = GetParam();
  RunRequest r = Request(c.mode);
  r.flags |= c.flags;
  if (c.overwrite != 0) r.overwrite = static_cast<OverwriteRule>(c.overwrite);
  if (c.bufSize != 0) r.bufSize = c.bufSize;
  EXPECT_FALSE(Prepare(&r, c.src, c.dst));
  EXPECT_EQ(Errors(), At(c.line));
  EXPECT_TRUE(engine.IsAborted());
  // Nothing on disk was touched.
  struct stat st;
  // The source file still exists after a refusal, so nothing was moved or deleted before the
  // request was refused.
  EXPECT_EQ(lstat(Sub("a/f.txt").c_str(), &st), 0);
}

const RefusalCase kRefusals[] = {
    {"BufferTooSmall",
     CopyMode::Copy,
     0,
     0,
     16 * kMiB,
     {"@/a"},
     {"@/d"},
     "Too small Main Buffer.\r\n need 17MB or over : \r\n"},
    {"BufferBelowHalfMiB",
     CopyMode::Copy,
     0,
     0,
     0x7FFFF,
     {"@/a"},
     {"@/d"},
     "Too small Main Buffer.\r\n need 17MB or over : \r\n"},
    {"FollowWithMove",
     CopyMode::Move,
     CF_FOLLOW_REPARSE,
     0,
     0,
     {"@/a"},
     {"@/d"},
     "Illegal Flags (junction/symlink) : \r\n"},
    {"FollowWithDelete",
     CopyMode::Delete,
     CF_FOLLOW_REPARSE,
     0,
     0,
     {"@/a"},
     {},
     "Illegal Flags (junction/symlink) : \r\n"},
    {"CreationTimeCompare",
     CopyMode::Copy,
     CF_CMP_CTIME,
     0,
     0,
     {"@/a"},
     {"@/d"},
     "Illegal Flags (creation time compare is not supported on Linux) : \r\n"},
    {"OverwriteRuleFour",
     CopyMode::Copy,
     0,
     4,
     0,
     {"@/a"},
     {"@/d"},
     "Illegal overwrite mode : \r\n"},
    {"DestinationIsAFile",
     CopyMode::Copy,
     0,
     0,
     0,
     {"@/a"},
     {"@/file"},
     "Not a directory : @/file\r\n"},
    {"DestinationIsADanglingLink",
     CopyMode::Copy,
     0,
     0,
     0,
     {"@/a"},
     {"@/dangling/"},
     "Not a directory : @/dangling\r\n"},
    {"IdenticalIntoParent",
     CopyMode::Copy,
     0,
     0,
     0,
     {"@/a"},
     {"@/"},
     "Source and DestDir are identical. : @/a\r\n"},
    {"IdenticalContents",
     CopyMode::Sync,
     0,
     0,
     0,
     {"@/a"},
     {"@/a"},
     "Source and DestDir are identical. : @/a/*\r\n"},
    {"IdenticalFile",
     CopyMode::Copy,
     0,
     0,
     0,
     {"@/a/f.txt"},
     {"@/a"},
     "Source and DestDir are identical. : @/a/f.txt\r\n"},
    {"RenameOnlyInCopy",
     CopyMode::Sync,
     CF_SAMEDIR_RENAME,
     0,
     0,
     {"@/a"},
     {"@/"},
     "Source and DestDir are identical. : @/a\r\n"},
    // The source reached again through a symlink: as the destination itself ...
    {"IdenticalThroughDestLink",
     CopyMode::Copy,
     0,
     0,
     0,
     {"@/a"},
     {"@/lnk"},
     "Source and DestDir are identical. : @/lnk/*\r\n"},
    // ... and through a link to its parent.
    {"IdenticalThroughParentLink",
     CopyMode::Copy,
     0,
     0,
     0,
     {"@/a"},
     {"@/up/"},
     "Source and DestDir are identical. : @/up/a\r\n"},
    {"MoveIntoChild",
     CopyMode::Move,
     0,
     0,
     0,
     {"@/a"},
     {"@/a/b/"},
     "Can not move parent directory to child directory : @/a\r\n"},
    {"MoveIntoNewChild",
     CopyMode::Move,
     0,
     0,
     0,
     {"@/a"},
     {"@/a/new/deeper"},
     "Can not move parent directory to child directory : @/a\r\n"},
    {"MoveIntoChildThroughLink",
     CopyMode::Move,
     0,
     0,
     0,
     {"@/a"},
     {"@/lnk/b/"},
     "Can not move parent directory to child directory : @/a\r\n"},
    {"MoveContentsIntoItself",
     CopyMode::Move,
     0,
     0,
     0,
     {"@/a/b", "@/a"},
     {"@/a/b/x"},
     "Can not move parent directory to child directory : @/a/b\r\n"},
    {"DeleteRoot",
     CopyMode::Delete,
     0,
     0,
     0,
     {"/"},
     {},
     "Root directory can not be deleted or synchronized. : /\r\n"},
    {"DeleteRootByDotDot",
     CopyMode::Delete,
     0,
     0,
     0,
     {"@/../../../../../../../../.."},
     {},
     "Root directory can not be deleted or synchronized. : /\r\n"},
    {"SyncIntoRoot",
     CopyMode::Sync,
     0,
     0,
     0,
     {"@/a"},
     {"/"},
     "Root directory can not be deleted or synchronized. : /\r\n"},
    {"SyncIntoRootThroughLink",
     CopyMode::Sync,
     0,
     0,
     0,
     {"@/a"},
     {"@/rootlink"},
     "Root directory can not be deleted or synchronized. : @/rootlink\r\n"},
    {"NoSource", CopyMode::Copy, 0, 0, 0, {}, {"@/d"}, "No source is given : \r\n"},
    {"NoDestination", CopyMode::Copy, 0, 0, 0, {"@/a"}, {}, "No destination is given : \r\n"},
    {"UnassignedMode",
     static_cast<CopyMode>(3),
     0,
     0,
     0,
     {"@/a"},
     {"@/d"},
     "Illegal copy mode(3) : \r\n"},
};

// CaseName builds each instance's name from the case's name field, so a failure reports a case
// such as IdenticalThroughParentLink.
INSTANTIATE_TEST_SUITE_P(Cases, PrepareRunRefusalTest, ::testing::ValuesIn(kRefusals),
                         test::CaseName());

// ---------------------------------------------------------------------------------------------
// Accepted runs

TEST_F(PrepareRunTest, BufferOfExactlyTheNeedIsAccepted) {
  // Exactly the 17 MiB named in the refusal line: the limit is inclusive.
  RunRequest r = Request(CopyMode::Copy);
  r.bufSize = 17 * kMiB;
  EXPECT_TRUE(Prepare(&r, {"@/a"}, {"@/d"})) << Errors();
  EXPECT_EQ(Errors(), "");
}

// A listing and a plain delete pass with a 1 MiB buffer. The same delete with CF_WIPE_DEL is
// refused, so wiping still needs a main buffer.
TEST_F(PrepareRunTest, ListingAndPlainDeleteNeedNoMainBuffer) {
  RunRequest r = Request(CopyMode::Copy);
  r.flags |= CF_LISTING;
  r.bufSize = kMiB;
  EXPECT_TRUE(Prepare(&r, {"@/a"}, {"@/d"})) << Errors();
  RunRequest del = Request(CopyMode::Delete, OverwriteRule::Always);
  del.bufSize = kMiB;
  EXPECT_TRUE(Prepare(&del, {"@/a/b"}, {})) << Errors();
  RunRequest wipe = del;
  wipe.flags |= CF_WIPE_DEL;
  EXPECT_FALSE(Prepare(&wipe, {"@/a/b"}, {}));
}

// With nothing at the destination there is nothing to compare, so the rule becomes Always. The
// stored path gains a trailing slash.
TEST_F(PrepareRunTest, MissingDestinationMeansOverwriteAlways) {
  RunRequest r = Request(CopyMode::Copy, OverwriteRule::NoOverwrite);
  ASSERT_TRUE(Prepare(&r, {"@/a"}, {"@/new/dir"})) << Errors();
  EXPECT_EQ(engine.Plan().req.overwrite, OverwriteRule::Always);
  EXPECT_FALSE(engine.Plan().dst.exists);
  EXPECT_EQ(engine.Plan().dst.path, Sub("new/dir/"));
}

// Reassigning r gives a fresh base request. The flag is kept only when the second request is a
// Sync.
TEST_F(PrepareRunTest, DelSyncIsDroppedOutsideSync) {
  RunRequest r = Request(CopyMode::Copy);
  r.flags |= CF_DEL_SYNC;
  ASSERT_TRUE(Prepare(&r, {"@/a"}, {"@/d"})) << Errors();
  EXPECT_EQ(engine.Plan().req.flags & CF_DEL_SYNC, 0u);
  r = Request(CopyMode::Sync);
  r.flags |= CF_DEL_SYNC;
  ASSERT_TRUE(Prepare(&r, {"@/a"}, {"@/d"})) << Errors();
  EXPECT_NE(engine.Plan().req.flags & CF_DEL_SYNC, 0u);
}

// PrepareRun writes dupMode back into the caller's request, not only into the plan. The refusal
// case RenameOnlyInCopy shows that the same flag in a Sync is refused.
TEST_F(PrepareRunTest, CopyOntoItselfWithRenameMakesDuplicates) {
  RunRequest r = Request(CopyMode::Copy);
  r.flags |= CF_SAMEDIR_RENAME;
  ASSERT_TRUE(Prepare(&r, {"@/a"}, {"@/"})) << Errors();
  EXPECT_EQ(r.dupMode, 1);
}

// A copy (not a move) into its own subtree is allowed; the walk is told to skip the
// destination so that the copy never contains itself.
TEST_F(PrepareRunTest, CopyIntoOwnChildMarksTheDestinationInside) {
  // The second destination is reached through the "lnk" link and ends in a name that does not
  // exist, yet it is still found inside the source. The check after the loop shows that a sibling
  // of the source is not marked.
  for (const char* dst : {"@/a/b/", "@/lnk/b/out"}) {
    RunRequest r = Request(CopyMode::Copy);
    ASSERT_TRUE(Prepare(&r, {"@/a"}, {dst})) << dst << ": " << Errors();
    EXPECT_TRUE(engine.Plan().sources[0].dstInside) << dst;
  }
  RunRequest r = Request(CopyMode::Copy);
  ASSERT_TRUE(Prepare(&r, {"@/a/b"}, {"@/a/x"})) << Errors();
  EXPECT_FALSE(engine.Plan().sources[0].dstInside);
}

// Syncing a directory into one that holds it must know, so that its deletion pass never
// removes the source as an extra entry.
TEST_F(PrepareRunTest, SourceInsideTheDestinationIsMarked) {
  // The same request is prepared three times, and the mark follows each destination, including one
  // reached through a link.
  RunRequest r = Request(CopyMode::Sync);
  ASSERT_TRUE(Prepare(&r, {"@/a/b"}, {"@"})) << Errors();
  EXPECT_TRUE(engine.Plan().sources[0].srcInsideDst);
  ASSERT_TRUE(Prepare(&r, {"@/a/b"}, {"@/lnk"})) << Errors();
  EXPECT_TRUE(engine.Plan().sources[0].srcInsideDst);
  ASSERT_EQ(mkdir(Sub("elsewhere").c_str(), 0755), 0);
  ASSERT_TRUE(Prepare(&r, {"@/a/b"}, {"@/elsewhere"})) << Errors();
  EXPECT_FALSE(engine.Plan().sources[0].srcInsideDst);
}

// Move to a sibling whose name merely begins with the source's name is fine.
TEST_F(PrepareRunTest, MoveToSiblingWithSharedPrefix) {
  // "@/ab" begins with the text "@/a" but is not below it, so the parent and child check must
  // compare whole path components.
  ASSERT_EQ(mkdir(Sub("ab").c_str(), 0755), 0);
  RunRequest r = Request(CopyMode::Move, OverwriteRule::Always);
  EXPECT_TRUE(Prepare(&r, {"@/a"}, {"@/ab/"})) << Errors();
}

// A symlink to "/" as a deletion root is the link, deleted itself; it is not the root.
TEST_F(PrepareRunTest, DeletingALinkToRootRemovesOnlyTheLink) {
  // Unlike the DeleteRoot refusal, the root here is the link itself: includeSelf with its own
  // name, so only the link is removed.
  RunRequest r = Request(CopyMode::Delete, OverwriteRule::Always);
  ASSERT_TRUE(Prepare(&r, {"@/rootlink"}, {})) << Errors();
  const SourceRecord& s = engine.Plan().sources[0];
  EXPECT_TRUE(s.isSymlink);
  EXPECT_TRUE(s.includeSelf);
  EXPECT_EQ(s.lastComponent, "rootlink");
}

// ---------------------------------------------------------------------------------------------
// Identity through bind mounts (root only)

class PrepareRunBindTest : public PrepareRunTest {
 protected:
  // The base SetUp runs first so the tree exists. Skipping from SetUp also skips the test body.
  void SetUp() override {
    PrepareRunTest::SetUp();
    if (!test::CanMount()) GTEST_SKIP() << "needs root to bind-mount";
  }
  // Creates the mount point first. A failed bind returns null with its reason printed, and each
  // test then stops at its ASSERT_NE.
  std::unique_ptr<test::TestMount> Bind(const std::string& source, const std::string& at) {
    EXPECT_EQ(mkdir(at.c_str(), 0755), 0);
    std::string why;
    auto mount = test::TestMount::Bind(source, at, &why);
    EXPECT_NE(mount, nullptr) << why;
    return mount;
  }
};

// The bind mount gives the source a second path that contains no symlink. Both refusals still
// follow, so identity is not decided from the path text alone.
TEST_F(PrepareRunBindTest, SourceReachedAgainThroughABindMount) {
  auto mount = Bind(Sub("a"), Sub("m"));
  ASSERT_NE(mount, nullptr);
  RunRequest r = Request(CopyMode::Copy);
  EXPECT_FALSE(Prepare(&r, {"@/a"}, {"@/m"}));
  EXPECT_EQ(Errors(), At("Source and DestDir are identical. : @/m/*\r\n"));

  r = Request(CopyMode::Move, OverwriteRule::Always);
  EXPECT_FALSE(Prepare(&r, {"@/a"}, {"@/m/b/"}));
  EXPECT_EQ(Errors(), At("Can not move parent directory to child directory : @/a\r\n"));
}

// "/" reached through a bind mount is refused both as a deletion root and as a sync destination,
// and is reported by the path as given.
TEST_F(PrepareRunBindTest, RootReachedThroughABindMountIsNotDeleted) {
  auto mount = Bind("/", Sub("r"));
  ASSERT_NE(mount, nullptr);
  RunRequest r = Request(CopyMode::Delete, OverwriteRule::Always);
  EXPECT_FALSE(Prepare(&r, {"@/r"}, {}));
  EXPECT_EQ(Errors(), At("Root directory can not be deleted or synchronized. : @/r\r\n"));

  r = Request(CopyMode::Sync);
  EXPECT_FALSE(Prepare(&r, {"@/a"}, {"@/r/"}));
  EXPECT_EQ(Errors(), At("Root directory can not be deleted or synchronized. : @/r\r\n"));
}

// A deletion root that is a mount point keeps the mount point and deletes its contents.
TEST_F(PrepareRunBindTest, MountRootDeletesOnlyItsContents) {
  // Contrasts with the rootlink deletion: a mount point as root gives includeSelf false, so the
  // walk starts inside "mnt/" and the mount point itself stays.
  ASSERT_EQ(mkdir(Sub("a/b/c").c_str(), 0755), 0);
  auto mount = Bind(Sub("a/b/c"), Sub("mnt"));
  ASSERT_NE(mount, nullptr);
  RunRequest r = Request(CopyMode::Delete, OverwriteRule::Always);
  ASSERT_TRUE(Prepare(&r, {"@/mnt"}, {})) << Errors();
  EXPECT_FALSE(engine.Plan().sources[0].includeSelf);
  EXPECT_EQ(SourceBase(engine.Plan().sources[0]), Sub("mnt/"));
}

// ---------------------------------------------------------------------------------------------
// Include-self: the directory itself or only its contents

struct SelfCase {
  const char* name;
  std::vector<std::string> src;
  const char* dst;
  uint64_t flags;
  bool includeSelf;
  const char* lastComponent;
  // SourceBase of the prepared source must equal this text after "@" is expanded.
  const char* base;  // the text before the walked names
};

void PrintTo(const SelfCase& c, std::ostream* os) { *os << c.name; }

class IncludeSelfTest : public PrepareRunTest, public ::testing::WithParamInterface<SelfCase> {};

// Each case is a copy into c.dst. The case sets whether the source directory itself is copied, the
// name it keeps, and the prefix the walk starts from.
TEST_P(IncludeSelfTest, DecidesWhatIsCopied) {
  const SelfCase& c = GetParam();
  RunRequest r = Request(CopyMode::Copy);
  r.flags |= c.flags;
  ASSERT_TRUE(Prepare(&r, c.src, {c.dst})) << Errors();
  const SourceRecord& s = engine.Plan().sources[0];
  EXPECT_EQ(s.includeSelf, c.includeSelf);
  EXPECT_EQ(s.lastComponent, c.lastComponent);
  EXPECT_EQ(SourceBase(s), At(c.base));
}

// A destination without a trailing slash takes a lone directory's contents; a slash, or more than
// one source, copies the directory itself. A slash after the source changes nothing, and "/"
// always gives its contents. A missing source passes here with its name kept.
const SelfCase kSelfCases[] = {
    {"DirIntoPlainDest", {"@/a"}, "@/d", 0, false, "", "@/a/"},
    {"DirIntoSlashDest", {"@/a"}, "@/d/", 0, true, "a", "@/"},
    {"DirWithTwoSources", {"@/a", "@/file"}, "@/d", 0, true, "a", "@/"},
    {"TrailingSlashOnSourceMeansNothing", {"@/a/"}, "@/d", 0, false, "", "@/a/"},
    {"RootCopiesItsContents", {"/"}, "@/d/", 0, false, "", "/"},
    {"FileIntoPlainDest", {"@/a/f.txt"}, "@/d", 0, false, "f.txt", "@/a/"},
    {"LinkIsCopiedItself", {"@/lnk"}, "@/d", 0, true, "lnk", "@/"},
    {"FollowedLinkIsEntered", {"@/lnk"}, "@/d", CF_FOLLOW_REPARSE, false, "", "@/lnk/"},
    {"MissingSourceIsLeftToTheReader", {"@/nothing"}, "@/d", 0, false, "nothing", "@/"},
};

INSTANTIATE_TEST_SUITE_P(Cases, IncludeSelfTest, ::testing::ValuesIn(kSelfCases), test::CaseName());

// ---------------------------------------------------------------------------------------------
// Volumes, disks and derived sizes

TEST_F(PrepareRunTest, SameDiskFlagsOverrideTheDriveTable) {
  // Both paths sit in one temporary directory, so they are on one disk by default. CF_DISK_DIFF
  // overrides that, and when both flags are set CF_DISK_SAME wins.
  RunRequest r = Request(CopyMode::Copy);
  ASSERT_TRUE(Prepare(&r, {"@/a"}, {"@/d"})) << Errors();
  EXPECT_TRUE(engine.Plan().sources[0].sameDisk);  // one temporary directory, one disk

  r = Request(CopyMode::Copy);
  r.flags |= CF_DISK_DIFF;
  ASSERT_TRUE(Prepare(&r, {"@/a"}, {"@/d"})) << Errors();
  EXPECT_FALSE(engine.Plan().sources[0].sameDisk);

  r = Request(CopyMode::Copy);
  r.flags |= CF_DISK_SAME | CF_DISK_DIFF;
  ASSERT_TRUE(Prepare(&r, {"@/a"}, {"@/d"})) << Errors();
  EXPECT_TRUE(engine.Plan().sources[0].sameDisk);
}

// Reader and writer take turns when reads and writes alternate on one disk: one CPU serves both.
TEST_F(PrepareRunTest, CpuAffinityTwoDropsToOneWhenReadsAndWritesAlternate) {
  // Two sources on one disk bring the affinity down to 1. With CF_DISK_DIFF the requested 2 is
  // kept.
  RunRequest r = Request(CopyMode::Copy);
  r.cpuAffinity = 2;
  r.flags |= CF_DISK_SAME;
  ASSERT_TRUE(Prepare(&r, {"@/a", "@/file"}, {"@/d"})) << Errors();
  EXPECT_EQ(engine.Plan().req.cpuAffinity, 1);
  r.flags = (r.flags & ~CF_DISK_SAME) | CF_DISK_DIFF;
  ASSERT_TRUE(Prepare(&r, {"@/a"}, {"@/d"})) << Errors();
  EXPECT_EQ(engine.Plan().req.cpuAffinity, 2);
}

// Different disks: 300 MiB / 4 = 75 MiB is above the 64 MiB overlapped size, so reads are 64 MiB.
TEST_F(PrepareRunTest, ReadSizeFollowsTheBufferAndTheDisks) {
  RunRequest r = Request(CopyMode::Copy);
  r.maxOvlSize = 64 * kMiB;
  r.maxOvlNum = 1;
  r.bufSize = 300 * kMiB;
  r.flags |= CF_DISK_DIFF;
  ASSERT_TRUE(Prepare(&r, {"@/a"}, {"@/d"})) << Errors();
  EXPECT_EQ(engine.Plan().readSize, 64 * kMiB);  // min(300/4 MiB, 64 MiB)

  // An uneven buffer size on one disk: the 8 MiB overlapped size bounds both read and write sizes,
  // and the alignment stays a multiple of 4096.
  r.bufSize = 257 * kMiB + 5;
  r.maxOvlSize = 8 * kMiB;
  r.flags = (r.flags & ~CF_DISK_DIFF) | CF_DISK_SAME;
  ASSERT_TRUE(Prepare(&r, {"@/a"}, {"@/d"})) << Errors();
  EXPECT_EQ(engine.Plan().readSize, 8 * kMiB);
  EXPECT_EQ(engine.Plan().writeSize, 8 * kMiB);
  EXPECT_EQ(engine.Plan().memAlign % 4096, 0u);
}

// The grace is only checked when the destination volume reports VOL_NTFS; otherwise the test
// skips.
TEST_F(PrepareRunTest, TimeGraceOnFineLocalVolumesIsKept) {
  RunRequest r = Request(CopyMode::Copy);
  r.timeDiffGrace = 20;
  ASSERT_TRUE(Prepare(&r, {"@/a"}, {"@/d"})) << Errors();
  if ((engine.Plan().dst.vol.flags & VOL_NTFS) == 0) GTEST_SKIP() << "temp dir is not fine-time";
  EXPECT_EQ(engine.Plan().timeGrace, 20);
}

// Clearing CF_CASE_SENSE switches PathCaseSensitive off for the run. EndRun restores the earlier
// value and empties the plan's sources.
TEST_F(PrepareRunTest, CaseSwitchFollowsTheFlagsAndIsGivenBack) {
  bool before = PathCaseSensitive();
  RunRequest r = Request(CopyMode::Copy);
  r.flags &= ~CF_CASE_SENSE;
  ASSERT_TRUE(Prepare(&r, {"@/a"}, {"@/d"})) << Errors();
  EXPECT_FALSE(PathCaseSensitive());
  engine.EndRun();
  EXPECT_EQ(PathCaseSensitive(), before);
  EXPECT_TRUE(engine.Plan().sources.empty());
}

// ---------------------------------------------------------------------------------------------
// Error decisions

TEST_F(PrepareRunTest, AutoStopAbortsAutomaticallyAndCountsTheStop) {
  // Under AutoStop the first error returns kStop and logs the automatic abort line once. The stop
  // is counted once, and a later report or AbortRun adds nothing to the log.
  RunRequest r = Request(CopyMode::Copy);
  ASSERT_TRUE(Prepare(&r, {"@/a"}, {"@/d"})) << Errors();
  EXPECT_EQ(engine.ReportError("OpenFile", "/s/x", 0, SysErrFromCode(13)), ErrorOutcome::kStop);
  EXPECT_EQ(Errors(), "OpenFile(Permission denied 13) : /s/x\r\n Aborted by User (automatic)\r\n");
  RunStats stats;
  engine.GetStats(&stats, false);
  EXPECT_EQ(stats.total.errStops, 1);
  // Once aborted, later reports are silent.
  EXPECT_EQ(engine.ReportError("ReadFile", "/s/y", 0), ErrorOutcome::kStop);
  engine.AbortRun(false);
  EXPECT_EQ(Errors(), "OpenFile(Permission denied 13) : /s/x\r\n Aborted by User (automatic)\r\n");
}

// Policy 0 puts each error to the notifier. kErrNoSysText leaves the system text out of the
// message, and the IgnoreAll answer sets IgnoreErrors in the policy. The second error therefore
// continues without a question, and the run is not aborted.
TEST_F(PrepareRunTest, IgnoreAllAnswerIsKeptForLaterErrors) {
  FakeNotifier notifier;
  notifier.answer = ConfirmAnswer::kIgnoreAll;
  RunRequest r = Request(CopyMode::Copy);
  r.errorPolicy = 0;
  r.notifyWnd = &notifier;
  r.notifyMsg = 0x8064;
  ASSERT_TRUE(Prepare(&r, {"@/a"}, {"@/d"})) << Errors();
  EXPECT_EQ(engine.ReportError("OpenFile", "/s/x", kErrNoSysText), ErrorOutcome::kContinue);
  ASSERT_EQ(notifier.asked.size(), 1u);
  EXPECT_EQ(notifier.asked[0].message, "OpenFile : /s/x");
  EXPECT_EQ(notifier.asked[0].path, "/s/x");
  EXPECT_TRUE(notifier.asked[0].allowContinue);
  EXPECT_EQ(notifier.lastMsg, 0x8064u);
  RunStats stats;
  engine.GetStats(&stats, false);
  EXPECT_EQ(stats.errorPolicy & IgnoreErrors, IgnoreErrors);
  EXPECT_EQ(engine.ReportError("ReadFile", "/s/y", 0, SysErrFromCode(5)), ErrorOutcome::kContinue);
  EXPECT_EQ(notifier.asked.size(), 1u);
  EXPECT_FALSE(engine.IsAborted());
}

// A kErrFatal report asks even under IgnoreErrors, but with allowContinue false. The kContinue
// answer cannot keep the run going, and the line has an empty path after ": ".
TEST_F(PrepareRunTest, FatalErrorStillAsksAndStopsUnderIgnoreErrors) {
  FakeNotifier notifier;
  notifier.answer = ConfirmAnswer::kContinue;
  RunRequest r = Request(CopyMode::Copy);
  r.errorPolicy = IgnoreErrors;
  r.notifyWnd = &notifier;
  ASSERT_TRUE(Prepare(&r, {"@/a"}, {"@/d"})) << Errors();
  EXPECT_EQ(engine.ReportError("Can't alloc memory(mainBuf)", "", kErrFatal), ErrorOutcome::kStop);
  ASSERT_EQ(notifier.asked.size(), 1u);
  EXPECT_FALSE(notifier.asked[0].allowContinue);
  EXPECT_TRUE(engine.IsAborted());
  EXPECT_EQ(Errors(), "Can't alloc memory(mainBuf) : \r\n");
}

// When the question cannot be delivered, the run stops. The log line omits "(automatic)", which
// sets it apart from the AutoStop line.
TEST_F(PrepareRunTest, UndeliverableQuestionStopsTheRun) {
  FakeNotifier notifier;
  notifier.deliver = false;
  RunRequest r = Request(CopyMode::Copy);
  r.errorPolicy = 0;
  r.notifyWnd = &notifier;
  ASSERT_TRUE(Prepare(&r, {"@/a"}, {"@/d"})) << Errors();
  EXPECT_EQ(engine.ReportError("OpenFile", "/s/x", kErrNoSysText), ErrorOutcome::kStop);
  EXPECT_TRUE(engine.IsAborted());
  EXPECT_EQ(Errors(), "OpenFile : /s/x\r\n Aborted by User\r\n");
}

}  // namespace
}  // namespace trx
