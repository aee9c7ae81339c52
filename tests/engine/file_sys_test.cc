// The platform layer's contract on every test volume: listing and its fields, names with any
// bytes, trees deeper than PATH_MAX, links and special files, mount points, sparse ranges,
// times to 100 ns, the namespace operations and the volume queries.
#include "engine/file_sys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <set>
#include <thread>

#include "foundation/file_time.h"
#include "tests/engine/file_sys_fixture.h"
#include "tests/support/run_as.h"
#include "tests/support/tree_builder.h"

namespace trx::test {
namespace {

class FileSysContract : public FileSysTest {
 protected:
  const EntryInfo* Find(const std::vector<EntryInfo>& list, const std::string& name) {
    for (const EntryInfo& e : list) {
      if (e.name == name) return &e;
    }
    return nullptr;
  }
};

int64_t NsOf(const struct timespec& ts) {
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Builds one entry of each kind (a file with a set mode and time, a dot name, a read-only file, a
// directory, a symlink whose target holds raw bytes, a fifo and a hard link), then checks every
// listed field against lstat of the same name.
TEST_P(FileSysContract, ListsEntriesWithTheirMetadata) {
  FileSpec f;
  f.content = "hello";
  f.mode = 0640;
  // The nanosecond digits below 100 ns are deliberate: the listing is expected to drop them.
  f.mtimeNs = 1700000000123456789;
  ASSERT_TRUE(WriteTestFile(PathOf("f"), f));
  ASSERT_TRUE(WriteTestFile(PathOf(".hidden"), "x"));
  FileSpec ro;
  ro.mode = 0444;
  ASSERT_TRUE(WriteTestFile(PathOf("ro"), ro));
  ASSERT_TRUE(MakeTestDir(PathOf("d"), 0750));
  ASSERT_TRUE(MakeTestSymlink(PathOf("l"), "target\x01\xff"));
  ASSERT_TRUE(MakeTestFifo(PathOf("p")));
  // The hard link gives "f" and "f2" one inode, so both must list a link count of 2 and the same
  // id.
  ASSERT_EQ(link(PathOf("f").c_str(), PathOf("f2").c_str()), 0);

  SysErr err;
  std::vector<EntryInfo> list;
  ASSERT_TRUE(posixFs->ListDir(rootDir, &list, &err)) << SysErrText(err);
  std::set<std::string> names;
  for (const EntryInfo& e : list) names.insert(e.name);
  // Exactly these seven names: "." and ".." are never listed, while a name that only starts with a
  // dot is.
  EXPECT_EQ(names, (std::set<std::string>{"f", ".hidden", "ro", "d", "l", "p", "f2"}));

  for (const EntryInfo& e : list) {
    SCOPED_TRACE(e.name);
    // lstat, not stat, so "l" is compared with the link itself rather than with its target.
    struct stat st {};
    ASSERT_EQ(lstat(PathOf(e.name).c_str(), &st), 0);
    EXPECT_EQ(e.mode, st.st_mode);
    EXPECT_EQ(e.uid, st.st_uid);
    EXPECT_EQ(e.gid, st.st_gid);
    EXPECT_EQ(e.linkCount, st.st_nlink);
    // The identity pairs the device number with the inode number; hard links share both.
    EXPECT_EQ(e.id, (FileId{static_cast<uint64_t>(st.st_dev), st.st_ino}));
    // Each time goes through the same FileTimeFromUnixNs conversion, so equality shows the listing
    // uses that mapping for all three stamps.
    EXPECT_EQ(e.writeTime, FileTimeFromUnixNs(NsOf(st.st_mtim)));
    EXPECT_EQ(e.accessTime, FileTimeFromUnixNs(NsOf(st.st_atim)));
    EXPECT_EQ(e.changeTime, FileTimeFromUnixNs(NsOf(st.st_ctim)));
    EXPECT_FALSE(e.isMountPoint);
    // Only ext4 is required to report a creation time; other volumes may leave it 0.
    if (IsExt4()) {
      EXPECT_NE(e.createTime, 0);
    }
  }
  const EntryInfo* e = Find(list, "f");
  EXPECT_EQ(e->kind, EntryKind::kFile);
  EXPECT_EQ(e->size, 5);
  EXPECT_EQ(e->attr, kAttrNormal);
  // 1700000000123456789 ns is stored as 1700000000123456700: the trailing 89 ns are cut, not
  // rounded up to ...800.
  EXPECT_EQ(e->writeTime, FileTimeFromUnixNs(1700000000123456700));
  EXPECT_EQ(e->linkCount, 2u);
  EXPECT_EQ(e->id, Find(list, "f2")->id);
  // Attributes are derived: a leading dot maps to hidden, and mode 0444 maps to read-only.
  EXPECT_EQ(Find(list, ".hidden")->attr, kAttrHidden);
  EXPECT_EQ(Find(list, "ro")->attr, kAttrReadOnly);
  e = Find(list, "d");
  EXPECT_EQ(e->kind, EntryKind::kDir);
  EXPECT_EQ(e->attr, kAttrDirectory);
  // A directory reports size 0 whatever its st_size is.
  EXPECT_EQ(e->size, 0);
  e = Find(list, "l");
  EXPECT_EQ(e->kind, EntryKind::kSymlink);
  // A symlink maps to the reparse attribute with the symlink tag, and that tag carries the
  // name-surrogate bit.
  EXPECT_EQ(e->attr, kAttrReparse);
  EXPECT_EQ(e->reparseTag, kReparseTagSymlink);
  EXPECT_NE(e->reparseTag & kReparseNameSurrogate, 0u);
  EXPECT_EQ(e->size, 0);
  e = Find(list, "p");
  EXPECT_EQ(e->kind, EntryKind::kFifo);
  EXPECT_EQ(e->size, 0);

  // A second listing of the same handle starts from the top again.
  std::vector<EntryInfo> again;
  // Listing the same handle twice must rewind first; without that the second call would return
  // nothing.
  ASSERT_TRUE(posixFs->ListDir(rootDir, &again, &err));
  EXPECT_EQ(again.size(), list.size());

  // StatAt agrees with the listing, and follows only when asked.
  EntryInfo one;
  // The third argument chooses whether to follow: false reports "l" itself, true resolves "l2" to
  // the 5-byte file "f".
  ASSERT_TRUE(posixFs->StatAt(rootDir, "l", false, &one, &err));
  EXPECT_EQ(one.kind, EntryKind::kSymlink);
  ASSERT_TRUE(MakeTestSymlink(PathOf("l2"), "f"));
  ASSERT_TRUE(posixFs->StatAt(rootDir, "l2", true, &one, &err));
  EXPECT_EQ(one.kind, EntryKind::kFile);
  EXPECT_EQ(one.size, 5);
}

// A walk lists each handle once and skips the rewind; a handle listed before, also after it
// was moved, still lists everything, including entries made since.
TEST_P(FileSysContract, ListingAgainSeesEveryEntry) {
  ASSERT_TRUE(MakeTestDir(PathOf("d"), 0755));
  for (const char* name : {"a", "b", "c"}) {
    ASSERT_TRUE(WriteTestFile(PathOf(std::string("d/") + name), "x"));
  }
  SysErr err;
  DirHandle first;
  ASSERT_TRUE(posixFs->OpenDir(rootDir, "d", false, &first, &err)) << SysErrText(err);
  std::vector<EntryInfo> list;
  ASSERT_TRUE(posixFs->ListDir(first, &list, &err)) << SysErrText(err);
  EXPECT_EQ(list.size(), 3u);

  // The handle is moved after its first listing; the entry "new" is created afterwards, so it only
  // shows up if the moved handle reads the directory again rather than reusing the first result.
  DirHandle moved(std::move(first));
  ASSERT_TRUE(WriteTestFile(PathOf("d/new"), "y"));
  ASSERT_TRUE(posixFs->ListDir(moved, &list, &err)) << SysErrText(err);
  std::set<std::string> names;
  for (const EntryInfo& e : list) names.insert(e.name);
  EXPECT_EQ(names, (std::set<std::string>{"a", "b", "c", "new"}));

  // An empty directory lists as empty on a fresh handle and again.
  ASSERT_TRUE(MakeTestDir(PathOf("e"), 0755));
  DirHandle empty;
  ASSERT_TRUE(posixFs->OpenDir(rootDir, "e", false, &empty, &err)) << SysErrText(err);
  // Two rounds, so that rewinding a handle whose earlier listing was empty is covered too.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(posixFs->ListDir(empty, &list, &err)) << SysErrText(err);
    EXPECT_TRUE(list.empty());
  }

  // Whether a directory holds anything, on a fresh handle and on one listed before.
  bool any = true;
  // any starts as the opposite of the expected answer, so an out value left unwritten would fail
  // the check; the same is done before the fresh handle.
  ASSERT_TRUE(posixFs->HasEntries(empty, &any, &err)) << SysErrText(err);
  EXPECT_FALSE(any);
  ASSERT_TRUE(posixFs->HasEntries(moved, &any, &err)) << SysErrText(err);
  EXPECT_TRUE(any);
  DirHandle fresh;
  ASSERT_TRUE(posixFs->OpenDir(rootDir, "d", false, &fresh, &err)) << SysErrText(err);
  any = false;
  ASSERT_TRUE(posixFs->HasEntries(fresh, &any, &err)) << SysErrText(err);
  EXPECT_TRUE(any);
}

// Creates names from every byte pattern the kernel accepts and checks that the listing returns
// each one byte for byte, with nothing added or lost.
TEST_P(FileSysContract, NamesKeepEveryByte) {
  std::set<std::string> made;
  // Every byte value but NUL, "/" and "." (whose one-byte names are special) as a name of its
  // own, one name holding all of them, invalid UTF-8, and the longest name a volume takes.
  for (int b = 1; b < 256; ++b) {
    // '/' separates path parts, and a lone "." names the directory itself, so neither can stand as
    // a one-byte name.
    if (b == '/' || b == '.') continue;
    made.insert(std::string(1, static_cast<char>(b)));
  }
  std::string all;
  // Bytes 1 to 255 without '/' give 254 bytes, under the 255-byte limit; dots inside a longer name
  // are ordinary.
  for (int b = 1; b < 256; ++b) {
    if (b != '/') all.push_back(static_cast<char>(b));
  }
  made.insert(all);
  // Invalid UTF-8 must pass through untouched, so names are handled as bytes and never converted.
  made.insert("\xff\xfe\xc0\x80 invalid \xed\xa0\x80");
  // 255 bytes is the longest name accepted; 256 bytes is refused below.
  made.insert(std::string(255, 'n'));
  // Starts like ".." but is an ordinary name.
  made.insert("..x");
  SysErr err;
  for (const std::string& name : made) {
    OpenOpts w;
    w.access = OpenAccess::kWrite;
    w.create = OpenCreate::kCreateNew;
    FileHandle h;
    ASSERT_TRUE(posixFs->OpenFile(rootDir, name, w, &h, &err)) << SysErrText(err);
  }
  std::vector<EntryInfo> list;
  ASSERT_TRUE(posixFs->ListDir(rootDir, &list, &err));
  std::set<std::string> listed;
  for (const EntryInfo& e : list) listed.insert(e.name);
  // Set equality: each created name is listed and nothing else is.
  EXPECT_EQ(listed, made);

  // Names the system cannot hold are refused before they reach it.
  OpenOpts w;
  w.access = OpenAccess::kWrite;
  w.create = OpenCreate::kCreateNew;
  FileHandle h;
  EXPECT_FALSE(posixFs->OpenFile(rootDir, std::string(256, 'n'), w, &h, &err));
  EXPECT_EQ(err.cls, ErrClass::kPathTooLong);
  // The length 5 keeps the embedded NUL; the name is expected to be refused outright, and the
  // access check below confirms that no file "zz" was made from the bytes before the NUL.
  EXPECT_FALSE(posixFs->OpenFile(rootDir, std::string("zz\0yy", 5), w, &h, &err));
  EXPECT_EQ(err.cls, ErrClass::kInvalidParam);
  EXPECT_EQ(access(PathOf("zz").c_str(), F_OK), -1) << "a name with NUL was cut short";
}

// After a removal, both open and stat of the old name are expected to report kNotFound.
TEST_P(FileSysContract, VanishedEntriesAreNotFound) {
  ASSERT_TRUE(WriteTestFile(PathOf("gone"), "x"));
  SysErr err;
  std::vector<EntryInfo> list;
  ASSERT_TRUE(posixFs->ListDir(rootDir, &list, &err));
  ASSERT_EQ(list.size(), 1u);
  ASSERT_TRUE(posixFs->RemoveFile(rootDir, "gone", &err));
  FileHandle h;
  EXPECT_FALSE(posixFs->OpenFile(rootDir, "gone", OpenOpts(), &h, &err));
  EXPECT_EQ(err.cls, ErrClass::kNotFound);
  EntryInfo info;
  EXPECT_FALSE(posixFs->StatAt(rootDir, "gone", false, &info, &err));
  EXPECT_EQ(err.cls, ErrClass::kNotFound);
}

// A second thread keeps creating and removing files while the directory is listed 300 times; every
// listing must succeed and report only files.
TEST_P(FileSysContract, ListingSurvivesEntriesVanishingMeanwhile) {
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    for (int i = 0; !stop.load(std::memory_order_relaxed); ++i) {
      std::string p = PathOf("c" + std::to_string(i % 50));
      int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd >= 0) close(fd);
      // Creates c(i mod 50) and removes c((i+25) mod 50): at i=0 it makes c0 and removes c25, and
      // at i=25 it makes c25 and removes c0, so about half the names are alive at any moment.
      unlink(PathOf("c" + std::to_string((i + 25) % 50)).c_str());
    }
  });
  SysErr err;
  int failures = 0;
  for (int i = 0; i < 300; ++i) {
    std::vector<EntryInfo> list;
    // Failures are counted instead of asserted so the test always reaches stop and join; returning
    // early would destroy a joinable std::thread, which terminates the process.
    if (!posixFs->ListDir(rootDir, &list, &err)) ++failures;
    for (const EntryInfo& e : list) EXPECT_EQ(e.kind, EntryKind::kFile);
  }
  stop = true;
  churn.join();
  // err holds only the most recent failure's error.
  EXPECT_EQ(failures, 0) << SysErrText(err);
}

// Carries the volume path into the child through the void* context argument.
struct LockedDirs {
  std::string base;
};

// Child body: as uid 65534, a directory without permissions cannot be opened, and a directory
// that can be read but not searched fails its whole listing instead of giving a partial one.
int CheckLockedDirs(void* ctx) {
  // Each failed step returns its own nonzero code, so the parent's expected 0 shows which step
  // went wrong.
  auto* dirs = static_cast<LockedDirs*>(ctx);
  PosixFileSys fs;
  SysErr err;
  DirHandle base;
  if (!fs.OpenDir(DirHandle::Cwd(), dirs->base, false, &base, &err)) return 1;
  DirHandle locked;
  // Mode 0 must make the open fail with kAccessDenied; succeeding here is itself a failure.
  if (fs.OpenDir(base, "locked", false, &locked, &err)) return 2;
  if (err.cls != ErrClass::kAccessDenied) return 3;
  DirHandle noSearch;
  if (!fs.OpenDir(base, "nosearch", false, &noSearch, &err)) return 4;
  std::vector<EntryInfo> list;
  // With 0444 the names can be read but not examined, and the contract wants the whole listing to
  // fail with an empty result, not a partial one.
  if (fs.ListDir(noSearch, &list, &err)) return 5;
  if (err.cls != ErrClass::kAccessDenied || !list.empty()) return 6;
  return 0;
}

TEST_P(FileSysContract, UnreadableDirectoriesFailWhole) {
  if (geteuid() == 0 && !CanRunAsNobody()) GTEST_SKIP() << "cannot drop to uid 65534";
  ASSERT_TRUE(MakeTestDir(PathOf("locked"), 0755));
  // "inside" is written before the chmod, because once the directory loses its execute bit nothing
  // can be created in it.
  ASSERT_TRUE(MakeTestDir(PathOf("nosearch"), 0755));
  ASSERT_TRUE(WriteTestFile(PathOf("nosearch/inside"), "x"));
  ASSERT_EQ(chmod(PathOf("locked").c_str(), 0), 0);
  ASSERT_EQ(chmod(PathOf("nosearch").c_str(), 0444), 0);
  LockedDirs dirs{testVolume->Path()};
  EXPECT_EQ(RunInChildAsNobody(CheckLockedDirs, &dirs), 0);
}

TEST_P(FileSysContract, TreesDeeperThanPathMax) {
  const std::string part(200, 'd');
  // 25 levels × 201 bytes (200-byte name plus separator) = 5025 bytes past the volume path, above
  // 4096.
  constexpr int kDepth = 25;  // 25 x 201 bytes: beyond PATH_MAX (4096)
  SysErr err;
  std::vector<DirHandle> chain;
  const DirHandle* cur = &rootDir;
  std::string full = testVolume->Path();
  for (int i = 0; i < kDepth; ++i) {
    // Each level is made and opened relative to its parent's handle, never by full path; cur is
    // re-pointed after push_back because growing the vector can move earlier handles.
    ASSERT_TRUE(posixFs->MakeDir(*cur, part, &err)) << i << " " << SysErrText(err);
    DirHandle next;
    ASSERT_TRUE(posixFs->OpenDir(*cur, part, false, &next, &err)) << i << " " << SysErrText(err);
    chain.push_back(std::move(next));
    cur = &chain.back();
    full += "/" + part;
  }
  ASSERT_GT(full.size(), static_cast<size_t>(PATH_MAX));
  OpenOpts w;
  w.access = OpenAccess::kWrite;
  w.create = OpenCreate::kCreateNew;
  FileHandle out;
  ASSERT_TRUE(posixFs->OpenFile(*cur, "leaf", w, &out, &err));
  ASSERT_TRUE(posixFs->SetSize(out, 1234, &err));
  // The full path is too long for one system call, so only the handle chain reaches the leaf.
  EXPECT_EQ(open((full + "/leaf").c_str(), O_RDONLY), -1);  // unreachable by one path

  // Walk down again from the top and find the leaf.
  chain.clear();
  DirHandle walk;
  ASSERT_TRUE(posixFs->OpenDir(rootDir, part, false, &walk, &err));
  for (int i = 1; i < kDepth; ++i) {
    DirHandle next;
    ASSERT_TRUE(posixFs->OpenDir(walk, part, false, &next, &err));
    walk = std::move(next);
  }
  std::vector<EntryInfo> list;
  ASSERT_TRUE(posixFs->ListDir(walk, &list, &err));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "leaf");
  EXPECT_EQ(list[0].size, 1234);
}

TEST_P(FileSysContract, LinksAndSpecialFiles) {
  SysErr err;
  const std::string target = "../some where/\x01\xfe target";
  // The target, with "..", spaces and control bytes, must be read back byte for byte.
  ASSERT_TRUE(posixFs->MakeSymlinkAt(rootDir, "link", target, &err)) << SysErrText(err);
  std::string read;
  ASSERT_TRUE(posixFs->ReadLinkAt(rootDir, "link", &read, &err));
  EXPECT_EQ(read, target);
  // A 5000-byte target, longer than PATH_MAX, is refused.
  EXPECT_FALSE(posixFs->MakeSymlinkAt(rootDir, "long", std::string(5000, 'x'), &err));

  // A symlink is never opened through unless asked.
  ASSERT_TRUE(WriteTestFile(PathOf("file"), "data"));
  ASSERT_TRUE(posixFs->MakeSymlinkAt(rootDir, "tofile", "file", &err));
  FileHandle h;
  // Without followLinks, opening a symlink fails with ELOOP.
  EXPECT_FALSE(posixFs->OpenFile(rootDir, "tofile", OpenOpts(), &h, &err));
  EXPECT_EQ(err.code, ELOOP);
  OpenOpts follow;
  follow.followLinks = true;
  EXPECT_TRUE(posixFs->OpenFile(rootDir, "tofile", follow, &h, &err));
  // Nor written through: creating over it fails instead of truncating "file".
  OpenOpts w;
  w.access = OpenAccess::kWrite;
  w.create = OpenCreate::kCreateAlways;
  // Create-always through the link must fail, so the target's contents stay "data".
  EXPECT_FALSE(posixFs->OpenFile(rootDir, "tofile", w, &h, &err));
  EXPECT_EQ(ReadTestFile(PathOf("file")), "data");

  // Special files: made with their type, never opened (a fifo must not block the open).
  ASSERT_TRUE(posixFs->MakeSpecialAt(rootDir, "fifo", EntryKind::kFifo, 0620, 0, &err));
  ASSERT_TRUE(posixFs->MakeSpecialAt(rootDir, "sock", EntryKind::kSocket, 0600, 0, &err));
  // Only special kinds are accepted here; kFile is rejected as kInvalidParam.
  EXPECT_FALSE(posixFs->MakeSpecialAt(rootDir, "bad", EntryKind::kFile, 0600, 0, &err));
  EXPECT_EQ(err.cls, ErrClass::kInvalidParam);
  // Opening the fifo is refused with ENXIO at once, for reading and for writing, rather than
  // waiting for the other end.
  EXPECT_FALSE(posixFs->OpenFile(rootDir, "fifo", OpenOpts(), &h, &err));
  EXPECT_EQ(err.code, ENXIO);
  OpenOpts wfifo;
  wfifo.access = OpenAccess::kWrite;
  EXPECT_FALSE(posixFs->OpenFile(rootDir, "fifo", wfifo, &h, &err));
  // The fifo's mode can still be changed by name even though it cannot be opened.
  ASSERT_TRUE(posixFs->SetModeAt(rootDir, "fifo", 0620, &err));
  EntryInfo info;
  ASSERT_TRUE(posixFs->StatAt(rootDir, "fifo", false, &info, &err));
  EXPECT_EQ(info.kind, EntryKind::kFifo);
  EXPECT_EQ(info.mode & 07777, 0620u);
  ASSERT_TRUE(posixFs->StatAt(rootDir, "sock", false, &info, &err));
  EXPECT_EQ(info.kind, EntryKind::kSocket);
  // Device nodes are only tried when the capability is held; the device number must come back
  // unchanged in rdev.
  if (posixFs->HeldCapabilities().makeDevices) {
    uint64_t devNull = makedev(1, 3);
    ASSERT_TRUE(posixFs->MakeSpecialAt(rootDir, "null", EntryKind::kCharDev, 0666, devNull, &err))
        << SysErrText(err);
    ASSERT_TRUE(posixFs->StatAt(rootDir, "null", false, &info, &err));
    EXPECT_EQ(info.kind, EntryKind::kCharDev);
    EXPECT_EQ(info.rdev, devNull);
  }
  FileHandle dirAsFile;
  ASSERT_TRUE(MakeTestDir(PathOf("dir")));
  EXPECT_FALSE(posixFs->OpenFile(rootDir, "dir", OpenOpts(), &dirAsFile, &err));
  EXPECT_EQ(err.code, EISDIR);

  // Hard links share the identity.
  ASSERT_TRUE(posixFs->LinkEntry(rootDir, "file", rootDir, "file2", &err));
  EntryInfo a;
  EntryInfo b;
  ASSERT_TRUE(posixFs->StatAt(rootDir, "file", false, &a, &err));
  ASSERT_TRUE(posixFs->StatAt(rootDir, "file2", false, &b, &err));
  EXPECT_EQ(a.id, b.id);
  EXPECT_EQ(a.linkCount, 2u);

  // A link to a directory is removed as a link; the directory stays.
  ASSERT_TRUE(posixFs->MakeSymlinkAt(rootDir, "todir", "dir", &err));
  // RemoveDir refuses the link to a directory; RemoveFile removes the link and leaves "dir" in
  // place.
  EXPECT_FALSE(posixFs->RemoveDir(rootDir, "todir", &err));
  ASSERT_TRUE(posixFs->RemoveFile(rootDir, "todir", &err));
  EXPECT_TRUE(posixFs->StatAt(rootDir, "dir", false, &info, &err));

  // Mode changes pass links by; their own times are set, not the target's.
  ASSERT_TRUE(posixFs->SetModeAt(rootDir, "tofile", 0600, &err)) << SysErrText(err);
  ASSERT_TRUE(posixFs->StatAt(rootDir, "file", false, &info, &err));
  EXPECT_EQ(info.mode & 07777, 0644u);
  // 1e18 ns after the Unix epoch, set on the link itself: the link's write time changes while the
  // target's stays as recorded before.
  int64_t when = FileTimeFromUnixNs(1000000000000000000);
  EntryInfo before;
  ASSERT_TRUE(posixFs->StatAt(rootDir, "file", false, &before, &err));
  ASSERT_TRUE(posixFs->SetTimesAt(rootDir, "tofile", FileTimes{when, when}, &err));
  ASSERT_TRUE(posixFs->StatAt(rootDir, "tofile", false, &info, &err));
  EXPECT_EQ(info.writeTime, when);
  ASSERT_TRUE(posixFs->StatAt(rootDir, "file", false, &info, &err));
  EXPECT_EQ(info.writeTime, before.writeTime);
}

// Builds a 4 MiB file with data only at offsets 0 and 1 MiB, then walks its data ranges.
TEST_P(FileSysContract, SparseDataRanges) {
  SysErr err;
  OpenOpts w;
  w.access = OpenAccess::kReadWrite;
  w.create = OpenCreate::kCreateNew;
  FileHandle h;
  ASSERT_TRUE(posixFs->OpenFile(rootDir, "sparse", w, &h, &err));
  ASSERT_TRUE(posixFs->SetSize(h, 4 << 20, &err));
  std::string block = PatternBytes(4096);
  ASSERT_EQ(pwrite(static_cast<int>(h.Native()), block.data(), 4096, 0), 4096);
  ASSERT_EQ(pwrite(static_cast<int>(h.Native()), block.data(), 4096, 1 << 20), 4096);
  ASSERT_TRUE(posixFs->SyncData(h, &err));
  EntryInfo info;
  ASSERT_TRUE(posixFs->StatHandle(h, &info, &err));
  EXPECT_EQ(info.size, 4 << 20);
  EXPECT_TRUE(IsSparseEntry(info));
  int64_t start = 0;
  int64_t end = 0;
  // Each call returns the next data range [start, end) at or after the offset, and feeding end
  // back in continues the walk: 0 gives [0, 4096), 4096 gives [1048576, 1052672), and 1052672
  // gives -1, -1, meaning no more data.
  ASSERT_TRUE(posixFs->NextDataRange(h, 0, &start, &end, &err));
  EXPECT_EQ(start, 0);
  EXPECT_EQ(end, 4096);
  ASSERT_TRUE(posixFs->NextDataRange(h, end, &start, &end, &err));
  EXPECT_EQ(start, 1 << 20);
  EXPECT_EQ(end, (1 << 20) + 4096);
  ASSERT_TRUE(posixFs->NextDataRange(h, end, &start, &end, &err));
  EXPECT_EQ(start, -1);
  EXPECT_EQ(end, -1);

  ASSERT_TRUE(WriteTestFile(PathOf("dense"), PatternBytes(8192)));
  FileHandle d;
  ASSERT_TRUE(posixFs->OpenFile(rootDir, "dense", OpenOpts(), &d, &err));
  ASSERT_TRUE(posixFs->StatHandle(d, &info, &err));
  EXPECT_FALSE(IsSparseEntry(info));
  // A file without holes is one range covering its whole length.
  ASSERT_TRUE(posixFs->NextDataRange(d, 0, &start, &end, &err));
  EXPECT_EQ(start, 0);
  EXPECT_EQ(end, 8192);
}

// Sets access and write times through the handle and expects them back exactly.
TEST_P(FileSysContract, TimesRoundTripAt100ns) {
  ASSERT_TRUE(WriteTestFile(PathOf("t"), "x"));
  SysErr err;
  FileHandle h;
  OpenOpts rw;
  rw.access = OpenAccess::kWrite;
  ASSERT_TRUE(posixFs->OpenFile(rootDir, "t", rw, &h, &err));
  struct Case {
    int64_t access;
    int64_t write;
  } cases[] = {
      {FileTimeFromUnixNs(1700000000123456700), FileTimeFromUnixNs(1600000000987654300)},
      {FileTimeFromUnixNs(-123456789012345600), FileTimeFromUnixNs(-1)},  // before 1970
      {FileTimeFromUnixNs(4102444800000000100), FileTimeFromUnixNs(2147483648000000000)},  // > 2038
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(posixFs->SetTimes(h, FileTimes{c.access, c.write}, &err)) << SysErrText(err);
    EntryInfo info;
    ASSERT_TRUE(posixFs->StatHandle(h, &info, &err));
    EXPECT_EQ(info.accessTime, c.access);
    EXPECT_EQ(info.writeTime, c.write);
  }
  // An unchanged field stays.
  EntryInfo before;
  ASSERT_TRUE(posixFs->StatHandle(h, &before, &err));
  int64_t later = FileTimeFromUnixNs(1750000000000000000);
  // kTimeUnchanged leaves the access time as it was while the write time is set.
  ASSERT_TRUE(posixFs->SetTimes(h, FileTimes{kTimeUnchanged, later}, &err));
  EntryInfo after;
  ASSERT_TRUE(posixFs->StatHandle(h, &after, &err));
  EXPECT_EQ(after.accessTime, before.accessTime);
  EXPECT_EQ(after.writeTime, later);
}

TEST_P(FileSysContract, MakeDirAndRemoveRules) {
  SysErr err;
  ASSERT_TRUE(posixFs->MakeDir(rootDir, "d", &err));
  EntryInfo info;
  ASSERT_TRUE(posixFs->StatAt(rootDir, "d", false, &info, &err));
  // New directories get mode 0700.
  EXPECT_EQ(info.mode & 0777, 0700u);
  EXPECT_FALSE(posixFs->MakeDir(rootDir, "d", &err));
  EXPECT_EQ(err.cls, ErrClass::kAlreadyExists);
  ASSERT_TRUE(WriteTestFile(PathOf("f"), "x"));
  EXPECT_FALSE(posixFs->MakeDir(rootDir, "f", &err));
  // A file occupying the name must give ENOTDIR, not count as an existing directory.
  EXPECT_EQ(err.code, ENOTDIR) << "a file where a directory goes must not count as made";
  ASSERT_TRUE(posixFs->MakeSymlinkAt(rootDir, "ld", "d", &err));
  EXPECT_FALSE(posixFs->MakeDir(rootDir, "ld", &err));
  // A symlink to a directory is not treated as the directory, so MakeDir on "ld" fails with
  // ENOTDIR as well.
  EXPECT_EQ(err.code, ENOTDIR) << "a link to a directory must not be entered";

  ASSERT_TRUE(WriteTestFile(PathOf("d/inner"), "x"));
  EXPECT_FALSE(posixFs->RemoveDir(rootDir, "d", &err));
  EXPECT_EQ(err.cls, ErrClass::kNotEmpty);
  // RemoveFile does not remove directories, and RemoveDir refuses a non-empty one with kNotEmpty.
  EXPECT_FALSE(posixFs->RemoveFile(rootDir, "d", &err));
  DirHandle d;
  ASSERT_TRUE(posixFs->OpenDir(rootDir, "d", false, &d, &err));
  // The inner file is removed relative to the handle of its own directory.
  ASSERT_TRUE(posixFs->RemoveFile(d, "inner", &err));
  ASSERT_TRUE(posixFs->RemoveDir(rootDir, "d", &err));
  EXPECT_FALSE(posixFs->RemoveFile(rootDir, "missing", &err));
  EXPECT_EQ(err.cls, ErrClass::kNotFound);
  DirHandle viaLink;
  // OpenDir does not follow "ld" even though it points at a directory.
  EXPECT_FALSE(posixFs->OpenDir(rootDir, "ld", false, &viaLink, &err));
}

TEST_P(FileSysContract, RenameWithAndWithoutReplace) {
  SysErr err;
  ASSERT_TRUE(WriteTestFile(PathOf("a"), "A"));
  ASSERT_TRUE(WriteTestFile(PathOf("b"), "B"));
  // Without replace an existing target gives kAlreadyExists, and both files keep their contents.
  EXPECT_FALSE(posixFs->RenameEntry(rootDir, "a", rootDir, "b", false, &err));
  EXPECT_EQ(err.cls, ErrClass::kAlreadyExists);
  EXPECT_EQ(ReadTestFile(PathOf("a")), "A");
  EXPECT_EQ(ReadTestFile(PathOf("b")), "B");
  ASSERT_TRUE(posixFs->RenameEntry(rootDir, "a", rootDir, "c", false, &err));
  EXPECT_EQ(ReadTestFile(PathOf("c")), "A");
  // With replace the target is overwritten and the source name is gone.
  ASSERT_TRUE(posixFs->RenameEntry(rootDir, "c", rootDir, "b", true, &err));
  EXPECT_EQ(ReadTestFile(PathOf("b")), "A");
  EXPECT_EQ(access(PathOf("c").c_str(), F_OK), -1);

  ASSERT_TRUE(MakeTestDir(PathOf("d1")));
  ASSERT_TRUE(MakeTestDir(PathOf("d2")));
  // The no-replace rule holds for an empty directory as the target too.
  EXPECT_FALSE(posixFs->RenameEntry(rootDir, "d1", rootDir, "d2", false, &err));
  EXPECT_EQ(err.cls, ErrClass::kAlreadyExists);
  DirHandle d2;
  ASSERT_TRUE(posixFs->OpenDir(rootDir, "d2", false, &d2, &err));
  // Source and target may sit under different directory handles.
  ASSERT_TRUE(posixFs->RenameEntry(rootDir, "b", d2, "moved", false, &err));
  EXPECT_EQ(ReadTestFile(PathOf("d2/moved")), "A");
}

TEST_P(FileSysContract, SizesAndPreallocation) {
  SysErr err;
  OpenOpts w;
  w.access = OpenAccess::kWrite;
  w.create = OpenCreate::kCreateNew;
  FileHandle h;
  ASSERT_TRUE(posixFs->OpenFile(rootDir, "f", w, &h, &err));
  // Preallocation sets the size and reserves the blocks, so the file is not sparse.
  ASSERT_TRUE(posixFs->Preallocate(h, 1 << 20, &err)) << SysErrText(err);
  EntryInfo info;
  ASSERT_TRUE(posixFs->StatHandle(h, &info, &err));
  EXPECT_EQ(info.size, 1 << 20);
  EXPECT_GE(info.allocated, 1 << 20);
  EXPECT_FALSE(IsSparseEntry(info));
  // Preallocate to a smaller size truncates to that size.
  ASSERT_TRUE(posixFs->Preallocate(h, 4096, &err));  // a smaller target shrinks the file
  ASSERT_TRUE(posixFs->StatHandle(h, &info, &err));
  EXPECT_EQ(info.size, 4096);
  ASSERT_TRUE(posixFs->SetSize(h, 10, &err));
  ASSERT_TRUE(posixFs->StatHandle(h, &info, &err));
  EXPECT_EQ(info.size, 10);
  if (testVolume->IsMounted()) {
    // Mounted test volumes are at most 64 MiB (checked in VolumeQueries), so 1 GiB must fail with
    // kDiskFull.
    EXPECT_FALSE(posixFs->Preallocate(h, int64_t{1} << 30, &err));
    EXPECT_EQ(err.cls, ErrClass::kDiskFull);
  }
  EXPECT_TRUE(posixFs->SyncData(h, &err));
  EXPECT_TRUE(posixFs->SyncVolume(rootDir, &err));
  EXPECT_TRUE(posixFs->DropCache(h, &err));
}

TEST_P(FileSysContract, VolumeQueries) {
  SysErr err;
  VolumeInfo vol;
  ASSERT_TRUE(posixFs->QueryVolume(rootDir, &vol, &err));
  EXPECT_GT(vol.blockSize, 0u);
  EXPECT_GT(vol.freeBytes, 0u);
  EXPECT_GE(vol.totalBytes, vol.freeBytes);
  EXPECT_FALSE(vol.readOnly);
  EntryInfo self;
  ASSERT_TRUE(posixFs->StatHandle(rootDir, &self, &err));
  // The volume's device number is the device part of the root directory's identity.
  EXPECT_EQ(vol.dev, self.id.dev);
  MountEntry mount;
  ASSERT_TRUE(posixFs->FindMount(rootDir, &mount, &err));
  EXPECT_EQ(mount.mountId, vol.mountId);
  switch (GetParam().volume) {
    case VolumeKind::kTemp: break;
    case VolumeKind::kTmpfs:
      // fsType is the numeric type from the volume query; tmpfs has no block device, so its sector
      // size is 0.
      EXPECT_EQ(vol.fsType, 0x01021994u);
      EXPECT_EQ(mount.fsType, "tmpfs");
      EXPECT_EQ(posixFs->SectorSize(rootDir), 0u);
      break;
    case VolumeKind::kExt4:
    case VolumeKind::kExt4Sector4k:
      EXPECT_EQ(vol.fsType, 0xEF53u);
      EXPECT_EQ(mount.fsType, "ext4");
      EXPECT_EQ(posixFs->SectorSize(rootDir),
                GetParam().volume == VolumeKind::kExt4 ? 512u : 4096u);
      break;
  }
  if (testVolume->IsMounted()) {
    // A mounted test volume sits in the subdirectory "t" of its mount point.
    EXPECT_EQ(mount.mountPoint + "/t", testVolume->Path());
    EXPECT_LE(vol.totalBytes, 64ull << 20);
  }
}

// Needs the privilege that sets the immutable inode flag; the flag must stop removal even for that
// privileged caller.
TEST_P(FileSysContract, ImmutableFlagStopsEvenRoot) {
  if (!IsExt4() || !posixFs->HeldCapabilities().linuxImmutable) {
    GTEST_SKIP() << "needs ext4 and the immutable-flag privilege";
  }
  ASSERT_TRUE(WriteTestFile(PathOf("f"), "x"));
  SysErr err;
  FileHandle h;
  ASSERT_TRUE(posixFs->OpenFile(rootDir, "f", OpenOpts(), &h, &err));
  uint32_t flags = 0;
  ASSERT_TRUE(posixFs->ReadInodeFlags(h, &flags, &err));
  // The file must start with neither the immutable nor the casefold flag set.
  EXPECT_EQ(flags & (kInodeImmutable | kInodeCasefold), 0u);
  ASSERT_TRUE(posixFs->WriteInodeFlags(h, flags | kInodeImmutable, &err));
  EXPECT_FALSE(posixFs->RemoveFile(rootDir, "f", &err));
  EXPECT_EQ(err.cls, ErrClass::kAccessDenied);
  // The old flags are restored before removing the file; while the immutable flag is set, the file
  // cannot be deleted.
  ASSERT_TRUE(posixFs->WriteInodeFlags(h, flags, &err));
  EXPECT_TRUE(posixFs->RemoveFile(rootDir, "f", &err));
}

INSTANTIATE_TEST_SUITE_P(Volumes, FileSysContract, AllFsParams(), FsParamName);

// Bind-mounts one temporary directory onto another and expects the listing to flag only the mount
// target.
TEST(FileSysMounts, BindMountIsAMountPoint) {
  if (!CanMount()) GTEST_SKIP() << "needs root and mount";
  TempDir dir;
  ASSERT_TRUE(MakeTestDir(dir.Sub("src")));
  ASSERT_TRUE(WriteTestFile(dir.Sub("src/inside"), "x"));
  ASSERT_TRUE(MakeTestDir(dir.Sub("m")));
  std::string why;
  std::unique_ptr<TestMount> bind = TestMount::Bind(dir.Sub("src"), dir.Sub("m"), &why);
  ASSERT_NE(bind, nullptr) << why;
  PosixFileSys fs;
  SysErr err;
  DirHandle root;
  ASSERT_TRUE(fs.OpenDir(DirHandle::Cwd(), dir.Path(), false, &root, &err));
  std::vector<EntryInfo> list;
  ASSERT_TRUE(fs.ListDir(root, &list, &err));
  for (const EntryInfo& e : list) {
    SCOPED_TRACE(e.name);
    bool mounted = e.name == "m";
    EXPECT_EQ(e.isMountPoint, mounted);
    // Only "m" gets the reparse attribute and the mount-point tag added to the directory
    // attribute; "src" stays a plain directory.
    EXPECT_EQ(e.attr, mounted ? kAttrDirectory | kAttrReparse : kAttrDirectory);
    EXPECT_EQ(e.reparseTag, mounted ? kReparseTagMountPoint : 0u);
  }
  EntryInfo m;
  ASSERT_TRUE(fs.StatAt(root, "m", false, &m, &err));
  EXPECT_TRUE(m.isMountPoint);
  EXPECT_NE(m.reparseTag & kReparseNameSurrogate, 0u);
  // A stat by path from the Cwd handle also reports the mount point, and the entry's name is that
  // path as given.
  ASSERT_TRUE(fs.StatAt(DirHandle::Cwd(), dir.Sub("m"), false, &m, &err));
  EXPECT_TRUE(m.isMountPoint);
  EXPECT_EQ(m.name, dir.Sub("m"));
  // Removing an active mount point fails with EBUSY.
  EXPECT_FALSE(fs.RemoveDir(root, "m", &err));
  EXPECT_EQ(err.code, EBUSY);
}

// Runs as uid 65534 and returns 1 if any privileged capability or any effective bit is still
// reported.
int CheckNobodyCapabilities(void*) {
  PosixFileSys fs;
  Capabilities caps = fs.HeldCapabilities();
  return (caps.backup || caps.restore || caps.security || caps.makeDevices || caps.effective != 0)
             ? 1
             : 0;
}

// manageVolume and symlinks are expected for any user; backup and restore only for root with a
// non-empty effective set.
TEST(FileSysPrivileges, CapabilitiesFollowTheEffectiveSet) {
  PosixFileSys fs;
  Capabilities caps = fs.HeldCapabilities();
  EXPECT_TRUE(caps.manageVolume);
  EXPECT_TRUE(caps.symlinks);
  if (geteuid() == 0 && caps.effective != 0) {
    EXPECT_TRUE(caps.backup);
    EXPECT_TRUE(caps.restore);
  }
  if (geteuid() == 0) {
    EXPECT_EQ(RunInChildAsNobody(CheckNobodyCapabilities, nullptr), 0);
  }
}

}  // namespace
}  // namespace trx::test
