// The reader thread against the real request pipeline and open workers, with a small consumer
// in the writer's place that records every request: the request sequence of a walk, the data
// of files of many sizes, sparse holes, links and special files, the filters and deferred
// directories, Exist, hard links, the cancel marker, and the error lines of files and
// directories that vanish, fail or change while they are read. A last test runs the whole
// engine with the real writer.
#include "engine/reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "drives/drive_table.h"
#include "engine/byte_units.h"
#include "engine/req_header.h"
#include "engine/req_pipeline.h"
#include "engine/tarvonix.h"
#include "engine/thread_control.h"
#include "tests/support/case_name.h"
#include "tests/support/engine_harness.h"
#include "tests/support/fault_file_sys.h"
#include "tests/support/file_sys_wrapper.h"
#include "tests/support/growing_file_sys.h"
#include "tests/support/mounts.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tree_builder.h"

namespace trx {
namespace {

// One request as the consumer saw it.
struct Seen {
  int32_t cmd = 0;
  std::string name;
  uint64_t entrySeq = 0;
  int64_t offset = 0;
  int64_t size = 0;
  uint32_t reqFlags = 0;
  int32_t bufSize = 0;
  std::string data;  // the file bytes, a hole's zeros included
  EntryKind kind = EntryKind::kUnknown;
  int32_t dupNo = 0;
  int32_t reparseSize = 0;
  int32_t aclSize = 0;
  int32_t eaSize = 0;
  FileId digestId;
};

const char* CmdName(int32_t cmd) {
  static const char* kNames[] = {"?",        "ROOTDIR",  "NEWSRC",      "FILE",     "FILE_EXT",
                                 "DATA",     "DATA_ERR", "ACL",         "EA",       "STREAM",
                                 "FILE_END", "RECOPY",   "CASE_RENAME", "HARDLINK", "MKDIR",
                                 "INTODIR",  "DELETE",   "DIR_END",     "EOF"};
  return cmd >= 0 && cmd <= REQ_EOF ? kNames[cmd] : "?";
}

bool HasEntry(int32_t cmd) {
  return cmd != REQ_ROOTDIR && cmd != REQ_NEWSRC && cmd != REQ_DIR_END && cmd != REQ_EOF &&
         cmd != REQ_FILE_END;
}

// Forwards fatal lines to the engine (which records them and aborts) and stops the pipeline.
class EngineFatal : public FatalReporter {
 public:
  EngineFatal(Tarvonix* engine, std::atomic<int32_t>* abortFlag)
      : engine(engine), abortFlag(abortFlag) {}
  void ReportFatal(std::string_view message) override {
    static_cast<FatalReporter*>(engine)->ReportFatal(message);
    abortFlag->store(1);
  }

 private:
  Tarvonix* engine;
  std::atomic<int32_t>* abortFlag;
};

// The reader with the run machinery around it and a recording consumer as its writer.
class ReaderRun {
 public:
  explicit ReaderRun(FileSys* fs) : engine(fs, &drives) {}
  ~ReaderRun() { threads.JoinAll(); }

  // Prepares and runs one reader pass set; false when preparation refused or it timed out.
  bool Run(RunRequest r, const std::vector<std::string>& src, const std::vector<std::string>& dst,
           const std::vector<std::string>& includes = {},
           const std::vector<std::string>& excludes = {}) {
    r.notifyWnd = &notifier;
    if (!engine.PrepareRun(&r, src, dst, includes, excludes)) return false;
    const RunPlan& plan = engine.Plan();
    PipelineParams params;
    params.bufSize = r.bufSize;
    params.maxOvlNum = r.maxOvlNum;
    params.maxOvlSize = r.maxOvlSize;
    params.memAlign = plan.memAlign;
    params.bigCluster = plan.bigCluster;
    params.readSize = plan.readSize;
    params.listing = plan.listing;
    params.overlapped = plan.overlapped;
    params.sameDisk = plan.alternate;
    if (!pipeline.Init(params)) return false;
    RunContext ctx;
    ctx.engine = &engine;
    ctx.pipeline = &pipeline;
    ctx.openQueue = &openQueue;
    ctx.threads = &threads;
    ctx.control = &control;
    ctx.speed = &speed;
    reader = std::make_unique<Reader>(ctx);
    if (!openQueue.Init(r.maxOpenFiles, false, reader.get())) return false;
    SysErr err;
    if (!StartOpenWorkers(threads, openQueue, 4, 0, &err)) return false;
    if (!threads.Start(
            ThreadRole::kWriter, 0, [this] { Consume(); }, &err))
      return false;
    Reader* rd = reader.get();
    if (!threads.Start(
            ThreadRole::kReader, 0, [rd] { rd->Run(); }, &err))
      return false;
    threads.OpenStartGate();
    bool ended = notifier.WaitEnd(std::chrono::milliseconds(120000));
    if (!ended) {
      abortFlag.store(1);
      engine.AbortRun(false);
      pipeline.WakeAll();
    }
    threads.JoinAll();
    return ended;
  }

  // The consumer: records and releases every request; on request sets the cancel marker.
  void Consume() {
    WaitCondLock guard(pipeline.ReqCond());
    for (;;) {
      if (engine.IsAborted()) {
        abortFlag.store(1);
        pipeline.DropAll();
        return;
      }
      ReqHeader* req = pipeline.TakeWriterRequest();
      if (req == nullptr) {
        pipeline.SetWriterIdle(true);
        (void)pipeline.WaitStep(50);
        if (abortFlag.load() != 0) {
          pipeline.DropAll();
          return;
        }
        continue;
      }
      Seen seen;
      seen.cmd = req->cmd;
      seen.offset = req->offset;
      seen.reqFlags = req->reqFlags;
      seen.bufSize = req->bufSize;
      FeedReqBytes(*req, [&](const char* bytes, size_t n) { seen.data.append(bytes, n); });
      if (HasEntry(req->cmd)) {
        const FileEntry* e = req->Entry();
        seen.name = std::string(e->Name());
        seen.entrySeq = e->entrySeq;
        seen.size = e->size;
        seen.kind = e->kind;
        seen.dupNo = e->dupNo;
        seen.reparseSize = e->reparseSize;
        seen.aclSize = e->aclSize;
        seen.eaSize = e->eaSize;
        std::memcpy(&seen.digestId, e->digest, sizeof(FileId));
        if (req->cmd == REQ_FILE && seen.name == cancelName) {
          pipeline.SetCancelMarker(e->entrySeq);
        }
      }
      seen.data.shrink_to_fit();
      {
        std::lock_guard<std::mutex> lock(seenLock);
        requests.push_back(std::move(seen));
      }
      int32_t cmd = req->cmd;
      (void)pipeline.ReleaseRequest(req);
      if (pipeline.WriterQueueHead() == nullptr) pipeline.SetWriterIdle(true);
      if (cmd == REQ_EOF) return;
    }
  }

  std::vector<Seen> Requests() {
    std::lock_guard<std::mutex> lock(seenLock);
    return requests;
  }
  // "CMD name" per request, data requests left out.
  std::vector<std::string> Outline() {
    std::vector<std::string> out;
    for (const Seen& s : Requests()) {
      if (s.cmd == REQ_DATA) continue;
      std::string line = CmdName(s.cmd);
      if (!s.name.empty()) line += " " + s.name;
      out.push_back(line);
    }
    return out;
  }
  // The bytes sent for each file name, put together by offset.
  std::map<std::string, std::string> Contents() {
    std::map<std::string, std::string> files;
    std::string current;
    for (const Seen& s : Requests()) {
      if (s.cmd == REQ_FILE || s.cmd == REQ_FILE_EXT) current = s.name;
      if (s.cmd != REQ_FILE && s.cmd != REQ_FILE_EXT && s.cmd != REQ_DATA) continue;
      std::string& body = files[current];
      if (s.data.empty()) continue;
      size_t end = static_cast<size_t>(s.offset) + s.data.size();
      if (body.size() < end) body.resize(end);
      std::memcpy(body.data() + s.offset, s.data.data(), s.data.size());
    }
    return files;
  }
  std::string Errors() const {
    std::string out;
    engine.Errors().CopyFrom(0, &out);
    return out;
  }
  const RunPlan& Plan() const { return engine.Plan(); }
  RunStats Stats() const {
    RunStats stats;
    engine.GetStats(&stats, false);
    return stats;
  }

  std::string cancelName;

 private:
  DriveTable drives{DiskSources{}, nullptr};
  test::EndWaiter notifier;
  Tarvonix engine;
  std::atomic<int32_t> abortFlag{0};
  std::atomic<int32_t> waitLv{0};
  std::atomic<bool> lowIo{false};
  EngineFatal fatal{&engine, &abortFlag};
  RunControl control{abortFlag, waitLv, lowIo, nullptr, &fatal};
  SpeedControl speed{control};
  ReqPipeline pipeline{control, speed};
  OpenQueue openQueue{control};
  std::unique_ptr<Reader> reader;
  RunThreads threads{control, speed};
  std::mutex seenLock;
  std::vector<Seen> requests;
};

RunRequest MakeRequest(CopyMode mode, OverwriteRule rule = OverwriteRule::BySizeDate) {
  RunRequest r = test::BaseRequest(mode, rule, 0, 64);
  r.maxOpenFiles = 16;
  return r;
}

// Writes a test file, making its missing parent directories first.
bool Put(const std::string& path, const test::FileSpec& def) {
  std::string parent = path.substr(0, path.rfind('/'));
  return test::MakeTestDirs(parent) && test::WriteTestFile(path, def);
}
// Writes the file's pages out and drops them from the cache: its next read goes to the disk.
bool Evict(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fsync(fd) == 0 && posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
  close(fd);
  return ok;
}

// Reads [0, length) of the file through the cache without read-ahead, so that only that part
// is cached.
bool CacheHead(const std::string& path, size_t length) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string buf(length, '\0');
  bool ok = posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM) == 0 &&
            pread(fd, buf.data(), length, 0) == static_cast<ssize_t>(length);
  close(fd);
  return ok;
}

bool Put(const std::string& path, const std::string& content) {
  test::FileSpec def;
  def.content = content;
  return Put(path, def);
}

size_t CountOf(const std::vector<std::string>& outline, const std::string& line) {
  return static_cast<size_t>(std::count(outline.begin(), outline.end(), line));
}

size_t IndexOf(const std::vector<std::string>& outline, const std::string& line) {
  auto it = std::find(outline.begin(), outline.end(), line);
  return it == outline.end() ? SIZE_MAX : static_cast<size_t>(it - outline.begin());
}

class ReaderTest : public test::RunDirsTest<> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp.Path().empty());
    ASSERT_TRUE(test::MakeTestDir(src));
  }
};

// ---------------------------------------------------------------------------------------------
// The walk and the data

TEST_F(ReaderTest, WalkSendsDirectoriesFilesAndTheirBytes) {
  // Sizes around the alignment unit, several requests per file, and odd tails.
  const std::vector<size_t> sizes = {0, 1, 4095, 4096, 4097, kMiB + 1, 3 * kMiB - 7, 5 * kMiB + 77};
  ASSERT_TRUE(test::MakeTestDirs(src + "/sub/deeper/deepest"));
  std::map<std::string, std::string> expected;
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::string name = "f" + std::to_string(i);
    expected["sub/" + name] = test::PatternBytes(sizes[i], static_cast<uint32_t>(i + 1));
    ASSERT_TRUE(Put(src + "/sub/" + name, expected["sub/" + name]));
  }
  ASSERT_TRUE(Put(src + "/top.txt", "top"));

  ReaderRun run(FileSys::Default());
  ASSERT_TRUE(run.Run(MakeRequest(CopyMode::Copy), {src}, {dst}));
  EXPECT_EQ(run.Errors(), "");

  std::vector<std::string> outline = run.Outline();
  ASSERT_GE(outline.size(), 3u);
  EXPECT_EQ(outline[0], "NEWSRC");
  EXPECT_EQ(outline[1], "ROOTDIR");
  EXPECT_EQ(outline.back(), "EOF");
  // Every directory is created before its files and closed after them.
  size_t mkSub = IndexOf(outline, "MKDIR sub");
  ASSERT_NE(mkSub, SIZE_MAX);
  EXPECT_LT(mkSub, IndexOf(outline, "FILE f7"));
  EXPECT_LT(IndexOf(outline, "MKDIR sub"), IndexOf(outline, "MKDIR deeper"));
  EXPECT_LT(IndexOf(outline, "MKDIR deeper"), IndexOf(outline, "MKDIR deepest"));
  EXPECT_EQ(CountOf(outline, "DIR_END"), 3u);
  EXPECT_EQ(CountOf(outline, "FILE top.txt"), 1u);

  std::map<std::string, std::string> contents = run.Contents();
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::string name = "f" + std::to_string(i);
    EXPECT_EQ(contents[name].size(), sizes[i]) << name;
    EXPECT_TRUE(contents[name] == expected["sub/" + name]) << name << " differs";
  }
  EXPECT_EQ(contents["top.txt"], "top");

  // Offsets follow each other without gaps, and several requests carried the large files.
  int dataRequests = 0;
  for (const Seen& s : run.Requests()) dataRequests += s.cmd == REQ_DATA ? 1 : 0;
  EXPECT_GE(dataRequests, 6);

  RunStats stats = run.Stats();
  EXPECT_EQ(stats.total.readFiles, static_cast<int64_t>(sizes.size()) + 1);
  EXPECT_EQ(stats.total.readDirs, 3);
  int64_t bytes = 3;
  for (size_t n : sizes) bytes += static_cast<int64_t>(n);
  EXPECT_EQ(stats.total.readTrans, bytes);
}

// Holes are neither read nor carried: a hole request holds only its range, and no data
// request reaches into a hole.
TEST_F(ReaderTest, SparseHolesTravelAsRangesWithoutData) {
  test::FileSpec def;
  def.content = test::PatternBytes(64 * 1024, 7);
  def.size = 6 * kMiB;
  def.sparse = true;
  ASSERT_TRUE(Put(src + "/sparse", def));
  struct stat st {};
  ASSERT_EQ(stat((src + "/sparse").c_str(), &st), 0);
  if (st.st_blocks * 512 >= st.st_size) GTEST_SKIP() << "this file system made no hole";

  ReaderRun run(FileSys::Default());
  ASSERT_TRUE(run.Run(MakeRequest(CopyMode::Copy), {src}, {dst}));
  EXPECT_EQ(run.Errors(), "");
  int holes = 0;
  int64_t dataBytes = 0;
  for (const Seen& s : run.Requests()) {
    if (s.cmd != REQ_FILE && s.cmd != REQ_DATA) continue;
    if ((s.reqFlags & REQF_HOLE) == 0) {
      dataBytes += static_cast<int64_t>(s.data.size());
      continue;
    }
    ++holes;
    EXPECT_EQ(s.bufSize, 0);
    EXPECT_EQ(s.data, std::string(s.data.size(), '\0'));
  }
  EXPECT_EQ(holes, 1);
  EXPECT_EQ(dataBytes, static_cast<int64_t>(def.content.size()));
  std::string expected = def.content;
  expected.resize(6 * kMiB, '\0');
  EXPECT_TRUE(run.Contents()["sparse"] == expected);
  EXPECT_EQ(run.Stats().total.readTrans, 6 * kMiB);
}

TEST_F(ReaderTest, LinksCarryTheirTargetAndSpecialFilesTheirType) {
  ASSERT_TRUE(test::MakeTestSymlink(src + "/ln", "some/where\x01odd"));
  ASSERT_TRUE(test::MakeTestFifo(src + "/pipe"));
  ReaderRun run(FileSys::Default());
  ASSERT_TRUE(run.Run(MakeRequest(CopyMode::Copy), {src}, {dst}));
  EXPECT_EQ(run.Errors(), "");
  bool sawLink = false;
  bool sawFifo = false;
  for (const Seen& s : run.Requests()) {
    if (s.cmd == REQ_FILE && s.name == "ln") {
      sawLink = true;
      EXPECT_EQ(s.kind, EntryKind::kSymlink);
      EXPECT_EQ(s.data, "some/where\x01odd");
      EXPECT_EQ(s.reparseSize, 14);
    }
    if (s.cmd == REQ_FILE && s.name == "pipe") {
      sawFifo = true;
      EXPECT_EQ(s.kind, EntryKind::kFifo);
      EXPECT_EQ(s.data, "");
      EXPECT_EQ(s.size, 0);
    }
  }
  EXPECT_TRUE(sawLink);
  EXPECT_TRUE(sawFifo);
}

TEST_F(ReaderTest, SecurityAndEaBlocksFollowTheData) {
  ASSERT_TRUE(Put(src + "/d/f", "data"));
  if (setxattr((src + "/d/f").c_str(), "user.note", "hello", 5, 0) != 0 ||
      setxattr((src + "/d").c_str(), "user.dirnote", "dir", 3, 0) != 0) {
    GTEST_SKIP() << "no user xattrs here";
  }
  ReaderRun run(FileSys::Default());
  RunRequest r = MakeRequest(CopyMode::Copy);
  r.flags |= CF_ACL | CF_ACLERR_LOG;
  ASSERT_TRUE(run.Run(r, {src}, {dst}));
  if (!run.Plan().aclCopy) GTEST_SKIP() << "the volume keeps no ACLs";
  EXPECT_EQ(run.Errors(), "");
  std::vector<std::string> outline = run.Outline();
  size_t at = IndexOf(outline, "FILE_EXT f");
  ASSERT_NE(at, SIZE_MAX);
  ASSERT_GE(outline.size(), at + 4);
  EXPECT_EQ(outline[at + 1], "ACL f");
  EXPECT_EQ(outline[at + 2], "EA f");
  EXPECT_EQ(outline[at + 3], "FILE_END");
  for (const Seen& s : run.Requests()) {
    if (s.cmd == REQ_EA) {
      EXPECT_NE(s.data.find("user.note"), std::string::npos);
    }
    if (s.cmd == REQ_ACL) {
      EXPECT_NE(s.data.find("posix.owner"), std::string::npos);
    }
    if (s.cmd == REQ_MKDIR && s.name == "d") {
      // The directory's blocks travel back to back in its own request.
      EXPECT_GT(s.aclSize, 0);
      EXPECT_EQ(static_cast<size_t>(s.aclSize + s.eaSize), s.data.size());
      EXPECT_NE(s.data.find("user.dirnote"), std::string::npos);
    }
  }
  EXPECT_EQ(run.Contents()["f"], "data");
}

TEST_F(ReaderTest, MountPointBecomesAnEmptyDirectory) {
  if (!test::CanMount()) GTEST_SKIP() << "needs root to mount";
  ASSERT_TRUE(test::MakeTestDir(src + "/mnt"));
  std::string why;
  auto mount = test::TestMount::Tmpfs(src + "/mnt", 1 << 20, &why);
  ASSERT_NE(mount, nullptr) << why;
  ASSERT_TRUE(Put(src + "/mnt/inside", "x"));
  ReaderRun run(FileSys::Default());
  RunRequest r = MakeRequest(CopyMode::Copy);
  ASSERT_TRUE(run.Run(r, {src}, {dst}));
  std::vector<std::string> outline = run.Outline();
  EXPECT_EQ(CountOf(outline, "MKDIR mnt"), 1u);
  EXPECT_EQ(CountOf(outline, "FILE inside"), 0u);
  EXPECT_EQ(CountOf(outline, "DIR_END"), 0u);
}

TEST_F(ReaderTest, HardLinksAfterTheFirstAreSentAsLinks) {
  ASSERT_TRUE(Put(src + "/a", "shared"));
  ASSERT_EQ(link((src + "/a").c_str(), (src + "/b").c_str()), 0);
  ASSERT_TRUE(Put(src + "/c", "alone"));
  ReaderRun run(FileSys::Default());
  RunRequest r = MakeRequest(CopyMode::Copy);
  r.flags |= CF_LINKDEST;
  ASSERT_TRUE(run.Run(r, {src}, {dst}));
  struct stat st {};
  ASSERT_EQ(stat((src + "/a").c_str(), &st), 0);
  int files = 0;
  int links = 0;
  for (const Seen& s : run.Requests()) {
    if (s.cmd == REQ_FILE && (s.name == "a" || s.name == "b")) ++files;
    if (s.cmd == REQ_HARDLINK) {
      ++links;
      EXPECT_EQ(s.digestId.ino, static_cast<uint64_t>(st.st_ino));
    }
  }
  EXPECT_EQ(files, 1);
  EXPECT_EQ(links, 1);
}

TEST_F(ReaderTest, TreeDeeperThanPathMaxIsWalked) {
  // 800 levels of "ddddd/" are 4800 bytes: more than PATH_MAX, so only fd-relative calls work.
  constexpr int kLevels = 800;
  ASSERT_TRUE(test::MakeDeepTree(src, "ddddd", kLevels, "bottom", "deep"));

  ReaderRun run(FileSys::Default());
  ASSERT_TRUE(run.Run(MakeRequest(CopyMode::Copy), {src}, {dst}));
  EXPECT_EQ(run.Errors(), "");
  std::vector<std::string> outline = run.Outline();
  EXPECT_EQ(CountOf(outline, "MKDIR ddddd"), static_cast<size_t>(kLevels));
  EXPECT_EQ(CountOf(outline, "DIR_END"), static_cast<size_t>(kLevels));
  EXPECT_EQ(run.Contents()["bottom"], "deep");
}

TEST_F(ReaderTest, DestinationInsideTheSourceIsNotWalked) {
  ASSERT_TRUE(Put(src + "/a", "a"));
  ASSERT_TRUE(Put(src + "/out/old", "old"));
  ReaderRun run(FileSys::Default());
  ASSERT_TRUE(run.Run(MakeRequest(CopyMode::Copy), {src}, {src + "/out"}));
  std::vector<std::string> outline = run.Outline();
  EXPECT_EQ(CountOf(outline, "FILE a"), 1u);
  EXPECT_EQ(CountOf(outline, "INTODIR out"), 0u);
  EXPECT_EQ(CountOf(outline, "MKDIR out"), 0u);
  EXPECT_EQ(CountOf(outline, "FILE old"), 0u);
}

// ---------------------------------------------------------------------------------------------
// Decisions: compare, filters, deferred directories, Exist

TEST_F(ReaderTest, EqualFilesAreSkippedAndChangedOnesCopied) {
  test::FileSpec same;
  same.content = "same";
  same.mtimeNs = 1700000000LL * 1000000000;
  ASSERT_TRUE(Put(src + "/same", same));
  ASSERT_TRUE(Put(dst + "/same", same));
  test::FileSpec newer = same;
  newer.content = "newer";
  ASSERT_TRUE(Put(src + "/changed", newer));
  ASSERT_TRUE(Put(dst + "/changed", same));
  ReaderRun run(FileSys::Default());
  ASSERT_TRUE(run.Run(MakeRequest(CopyMode::Copy), {src}, {dst}));
  std::vector<std::string> outline = run.Outline();
  EXPECT_EQ(CountOf(outline, "FILE same"), 0u);
  EXPECT_EQ(CountOf(outline, "FILE changed"), 1u);
  RunStats stats = run.Stats();
  EXPECT_EQ(stats.total.skipFiles, 1);
  EXPECT_EQ(stats.total.skipTrans, 4);
  EXPECT_EQ(stats.total.readFiles, 1);
}

TEST_F(ReaderTest, FiltersWithSkipEmptyDirCreateOnlyUsedDirectories) {
  ASSERT_TRUE(Put(src + "/keep/a.txt", "a"));
  ASSERT_TRUE(Put(src + "/empty/b.doc", "b"));
  ASSERT_TRUE(Put(src + "/c.doc", "c"));
  for (bool skipEmpty : {true, false}) {
    SCOPED_TRACE(skipEmpty ? "CF_SKIP_EMPTY_DIR" : "without CF_SKIP_EMPTY_DIR");
    ReaderRun run(FileSys::Default());
    RunRequest r = MakeRequest(CopyMode::Copy);
    if (skipEmpty) r.flags |= CF_SKIP_EMPTY_DIR;
    ASSERT_TRUE(run.Run(r, {src}, {dst}, {"*.txt"}));
    std::vector<std::string> outline = run.Outline();
    EXPECT_EQ(CountOf(outline, "MKDIR keep"), 1u);
    EXPECT_EQ(CountOf(outline, "FILE a.txt"), 1u);
    EXPECT_EQ(CountOf(outline, "FILE b.doc"), 0u);
    EXPECT_EQ(CountOf(outline, "FILE c.doc"), 0u);
    EXPECT_EQ(CountOf(outline, "MKDIR empty"), skipEmpty ? 0u : 1u);
    RunStats stats = run.Stats();
    EXPECT_EQ(stats.total.filterSrcSkips, 2);
    EXPECT_EQ(stats.total.skipDirs, skipEmpty ? 1 : 0);
  }
}

TEST_F(ReaderTest, ExistCreatesNoDirectoriesAndCopiesOnlyExistingFiles) {
  ASSERT_TRUE(Put(src + "/d1/f", "new content"));
  ASSERT_TRUE(Put(src + "/d1/extra", "x"));
  ASSERT_TRUE(Put(src + "/d2/g", "g"));
  ASSERT_TRUE(Put(dst + "/d1/f", "old"));
  ReaderRun run(FileSys::Default());
  ASSERT_TRUE(run.Run(MakeRequest(CopyMode::Exist), {src}, {dst}));
  std::vector<std::string> outline = run.Outline();
  EXPECT_EQ(CountOf(outline, "ROOTDIR"), 0u);
  EXPECT_EQ(CountOf(outline, "INTODIR d1"), 1u);
  EXPECT_EQ(CountOf(outline, "FILE f"), 1u);
  EXPECT_EQ(CountOf(outline, "FILE extra"), 0u);
  for (const std::string& line : outline) EXPECT_NE(line.rfind("MKDIR", 0), 0u) << line;
  EXPECT_EQ(CountOf(outline, "FILE g"), 0u);
}

TEST_F(ReaderTest, CopyOntoItselfNumbersTheCopies) {
  ASSERT_TRUE(Put(src + "/a.txt", "a"));
  ASSERT_TRUE(Put(src + "/a(1).txt", "taken"));
  ASSERT_TRUE(Put(src + "/noext", "n"));
  ASSERT_TRUE(test::MakeTestDir(src + "/d.x"));
  ASSERT_TRUE(Put(src + "/d.x/inner", "i"));
  ReaderRun run(FileSys::Default());
  RunRequest r = MakeRequest(CopyMode::Copy);
  r.flags |= CF_SAMEDIR_RENAME;
  ASSERT_TRUE(run.Run(r, {src}, {src}));
  std::map<std::string, int> dupNos;
  for (const Seen& s : run.Requests()) {
    if (s.cmd == REQ_MKDIR || s.cmd == REQ_FILE) dupNos[s.name] = s.dupNo;
  }
  EXPECT_EQ(dupNos["a.txt"], 2);     // "a(1).txt" is taken
  EXPECT_EQ(dupNos["a(1).txt"], 1);  // "a(1)(1).txt"
  EXPECT_EQ(dupNos["noext"], 1);
  EXPECT_EQ(dupNos["d.x"], 1);    // directories number the whole name: "d.x(1)"
  EXPECT_EQ(dupNos["inner"], 0);  // inside the new directory nothing clashes
}

// ---------------------------------------------------------------------------------------------
// Failures while walking and reading

TEST_F(ReaderTest, FileThatGrowsWhileReadIsReportedModified) {
  ASSERT_TRUE(Put(src + "/a", test::PatternBytes(100000)));
  test::GrowingFileSys fs(FileSys::Default(), src + "/a");
  ReaderRun run(&fs);
  ASSERT_TRUE(run.Run(MakeRequest(CopyMode::Copy), {src}, {dst}));
  EXPECT_EQ(run.Errors(), "ReadFile(file is modified) : " + src + "/a\r\n");
  EXPECT_EQ(run.Stats().total.rErrFiles, 1);
  EXPECT_EQ(CountOf(run.Outline(), "FILE a"), 0u);  // never half-sent
}

// Another name made for the file while it is read (the run's own writer does this when it
// replaces a destination entry that is a link of the source) changes only its change time.
TEST_F(ReaderTest, FileGivenAnotherNameWhileReadIsCopiedWhole) {
  ASSERT_TRUE(Put(src + "/a", test::PatternBytes(100000)));
  test::GrowingFileSys fs(FileSys::Default(), src + "/a", test::GrowingFileSys::Change::kLink);
  ReaderRun run(&fs);
  ASSERT_TRUE(run.Run(MakeRequest(CopyMode::Copy), {src}, {dst}));
  EXPECT_EQ(run.Errors(), "");
  EXPECT_EQ(run.Stats().total.rErrFiles, 0);
  EXPECT_EQ(CountOf(run.Outline(), "FILE a"), 1u);
}

// Records whether each source file was asked to be opened unbuffered.
// Records, per source file, whether its data was last read past the cache.
class DirectReadFileSys : public test::FileSysWrapper {
 public:
  using FileSysWrapper::FileSysWrapper;
  bool OpenFile(const DirHandle& dir, std::string_view name, const OpenOpts& opts, FileHandle* out,
                SysErr* err) override {
    bool ok = FileSysWrapper::OpenFile(dir, name, opts, out, err);
    if (ok && opts.access == OpenAccess::kRead) {
      std::lock_guard<std::mutex> guard(lock);
      nameOf[out->Native()] = std::string(name);
      direct[std::string(name)] = out->IsDirect();
    }
    return ok;
  }
  bool SwitchToDirect(FileHandle* h, SysErr* err) override {
    bool ok = FileSysWrapper::SwitchToDirect(h, err);
    std::lock_guard<std::mutex> guard(lock);
    direct[nameOf[h->Native()]] = h->IsDirect();
    ++switches;
    return ok;
  }
  std::mutex lock;
  std::map<int64_t, std::string> nameOf;
  std::map<std::string, bool> direct;
  int switches = 0;
};

// A small file whose data is all in the cache is read from there; anything else is read past
// the cache unless the settings ask for the cache: a small file only partly cached, and a large
// file even when cached. Every file arrives whole.
TEST_F(ReaderTest, CachedDataIsReadThroughTheCacheTheRestPastIt) {
  struct Case {
    const char* name;
    size_t size;
    size_t cachedHead;  // bytes cached before the run (the rest is evicted)
    bool direct;        // without CF_READ_OSBUF
  };
  const Case cases[] = {
      {"small_cold", 1000, 0, true},
      {"small_warm", 1000, 1000, false},
      {"head_cached", 300 * 1024, 4096, true},
      {"medium_warm", 512 * 1024 + 1, 512 * 1024 + 1, false},
      {"large_cold", 3 * kMiB + 77, 0, true},
      {"large_warm", 3 * kMiB + 77, 3 * kMiB + 77, false},
      {"large_head_cached", 3 * kMiB + 77, 3 * kMiB, true},
  };
  std::map<std::string, std::string> content;
  for (const Case& c : cases) {
    content[c.name] = test::PatternBytes(c.size, static_cast<uint32_t>(c.size + c.cachedHead));
    ASSERT_TRUE(Put(src + "/" + c.name, content[c.name]));
  }
  for (bool osBuf : {false, true}) {
    SCOPED_TRACE(osBuf ? "CF_READ_OSBUF" : "default");
    for (const Case& c : cases) {
      ASSERT_TRUE(Evict(src + "/" + c.name));
      if (c.cachedHead > 0) {
        ASSERT_TRUE(CacheHead(src + "/" + c.name, c.cachedHead));
      }
    }
    DirectReadFileSys fs(FileSys::Default());
    ReaderRun run(&fs);
    RunRequest r = MakeRequest(CopyMode::Copy);
    if (osBuf) r.flags |= CF_READ_OSBUF;
    ASSERT_TRUE(run.Run(r, {src}, {dst}));
    EXPECT_EQ(run.Errors(), "");
    std::map<std::string, std::string> got = run.Contents();
    std::lock_guard<std::mutex> guard(fs.lock);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_TRUE(got[c.name] == content[c.name]) << "the copy differs";
      EXPECT_EQ(fs.direct[c.name], c.direct && !osBuf);
    }
    if (osBuf) {
      EXPECT_EQ(fs.switches, 0) << "the settings' cache reads never ask";
    }
  }
}

struct ReadFaultCase {
  const char* name;
  test::FaultRule rule;
  const char* line;       // the error line, "@" = the source directory
  const char* sentAfter;  // the outline line the walk still sends afterwards
  int64_t rErrFiles;
  int64_t rErrDirs;
  bool dataErr;  // REQ_DATA_ERR follows data already sent
};

void PrintTo(const ReadFaultCase& c, std::ostream* os) { *os << c.name; }

class ReaderFaultTest : public ReaderTest, public ::testing::WithParamInterface<ReadFaultCase> {};

TEST_P(ReaderFaultTest, ErrorLineAndTheWalkGoesOn) {
  const ReadFaultCase& c = GetParam();
  // One large file read in several requests, then a directory with a small file.
  ASSERT_TRUE(Put(src + "/big", test::PatternBytes(4 * kMiB)));
  ASSERT_TRUE(Put(src + "/zz/after", "after"));
  test::FaultFileSys fs(FileSys::Default());
  fs.AddFault(c.rule);
  ReaderRun run(&fs);
  // No destination yet: nothing is listed there, so every call counted is the source's.
  RunRequest r = MakeRequest(CopyMode::Copy);
  r.maxOvlNum = 1;
  ASSERT_TRUE(run.Run(r, {src}, {dst}));
  std::string line = c.line;
  for (size_t at = line.find('@'); at != std::string::npos; at = line.find('@')) {
    line.replace(at, 1, src);
  }
  EXPECT_EQ(run.Errors(), line + "\r\n");
  RunStats stats = run.Stats();
  EXPECT_EQ(stats.total.rErrFiles, c.rErrFiles);
  EXPECT_EQ(stats.total.rErrDirs, c.rErrDirs);
  std::vector<std::string> outline = run.Outline();
  EXPECT_EQ(CountOf(outline, c.sentAfter), 1u);
  EXPECT_EQ(CountOf(outline, "DATA_ERR big"), c.dataErr ? 1u : 0u);
  EXPECT_EQ(outline.back(), "EOF");
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ReaderFaultTest,
    ::testing::Values(
        ReadFaultCase{"Vanished",
                      {test::FaultOp::kOpenFile, 1, test::FaultKind::kVanished, false},
                      "OpenFile(No such file or directory 2) : @/big",
                      "FILE after",
                      1,
                      0,
                      false},
        ReadFaultCase{"ReadFailsMidFile",
                      {test::FaultOp::kRead, 2, test::FaultKind::kIoError, false},
                      "ReadFile(Input/output error 5) : @/big",
                      "FILE after",
                      1,
                      0,
                      true},
        ReadFaultCase{"Shrinks",
                      {test::FaultOp::kRead, 1, test::FaultKind::kShortTransfer, false},
                      "ReadFile(file is modified) : @/big",
                      "FILE after",
                      1,
                      0,
                      false},
        ReadFaultCase{"UnreadableDirectory",
                      {test::FaultOp::kListDir, 2, test::FaultKind::kIoError, false},
                      "FindFirstFileEx(Input/output error 5) : @/zz/",
                      "FILE big",
                      0,
                      1,
                      false}),
    test::CaseName());

// Refuses reads of its queues with a given system code, at their start or when they end, as the
// system does when it is short of memory or the unbuffered rules refuse a read. Other codes
// refuse the first read only; EINVAL every unbuffered read, as a file system that takes
// unbuffered opens and refuses their transfers does: only a switch to the cache gets past it.
// The refusal is this layer's own: the real volume is never marked for it.
class RefusedReadFileSys : public test::FileSysWrapper {
 public:
  RefusedReadFileSys(FileSys* base, int code, bool atEnd)
      : FileSysWrapper(base), code(code), atEnd(atEnd) {}
  std::unique_ptr<IoQueue> MakeIoQueue(uint32_t depth) override {
    return std::make_unique<Queue>(FileSysWrapper::MakeIoQueue(depth), this);
  }
  bool SwitchVolumeToBuffered(FileHandle* h, SysErr* err) override {
    ++volumeSwitches;
    return SwitchToBuffered(h, err);
  }

 private:
  class Queue : public test::IoQueueWrapper {
   public:
    Queue(std::unique_ptr<IoQueue> base, RefusedReadFileSys* owner)
        : IoQueueWrapper(std::move(base)), owner(owner) {}
    bool StartRead(const FileHandle& h, IoSlot* slot, SysErr* err) override {
      bool refuse = owner->code == EINVAL ? h.IsDirect() : owner->refusals.load() == 0;
      if (!refuse) return IoQueueWrapper::StartRead(h, slot, err);
      ++owner->refusals;
      if (!owner->atEnd) {
        *err = SysErrFromCode(owner->code);
        return false;
      }
      slot->done = 0;
      slot->err = SysErrFromCode(owner->code);
      slot->state = IoState::kDone;
      return true;
    }

   private:
    RefusedReadFileSys* owner;
  };
  int code;
  bool atEnd;

 public:
  std::atomic<int> refusals{0};
  std::atomic<int> volumeSwitches{0};
};

// Unbuffered reads of the file at path are tried aligned to its own unit, then to each double
// of it up to the largest cluster size (16384 by default) before the cache: this many.
int UnitTries(const std::string& path) {
  OpenOpts direct;
  direct.direct = true;
  FileHandle h;
  SysErr err;
  if (!FileSys::Default()->OpenFile(DirHandle::Cwd(), path, direct, &h, &err) || !h.IsDirect()) {
    return 0;
  }
  int tries = 1;
  for (uint32_t unit = h.OffsetAlign(); unit < 16384; unit *= 2) ++tries;
  return tries;
}

struct RefusedReadCase {
  const char* name;
  int code;
  bool atEnd;          // refused when the read ends, not at its start
  const char* errors;  // "@" = the source directory
  bool arrives;        // the file is sent whole
};

void PrintTo(const RefusedReadCase& c, std::ostream* os) { *os << c.name; }

class ReaderRefusedReadTest : public ReaderTest,
                              public ::testing::WithParamInterface<RefusedReadCase> {};

// A read the system refuses is tried again with smaller reads (and says so), with a larger
// unit and then through the cache; any other refusal is the file's read error and nothing of
// it is sent.
TEST_P(ReaderRefusedReadTest, RetriedOrReported) {
  const RefusedReadCase& c = GetParam();
  const std::string content = test::PatternBytes(6 * kMiB + 123);
  ASSERT_TRUE(Put(src + "/big", content));
  ASSERT_TRUE(Evict(src + "/big"));  // read past the cache, where the unbuffered rules apply
  const int unitTries = UnitTries(src + "/big");
  if (c.code == EINVAL && unitTries == 0) GTEST_SKIP() << "no unbuffered reads here";
  RefusedReadFileSys fs(FileSys::Default(), c.code, c.atEnd);
  ReaderRun run(&fs);
  RunRequest r = MakeRequest(CopyMode::Copy);
  r.maxOvlSize = 4 * kMiB;
  ASSERT_TRUE(run.Run(r, {src}, {dst}));
  std::string errors = c.errors;
  for (size_t at = errors.find('@'); at != std::string::npos; at = errors.find('@')) {
    errors.replace(at, 1, src);
  }
  EXPECT_EQ(run.Errors(), errors);
  if (c.code != EINVAL) {
    EXPECT_EQ(fs.refusals.load(), 1);
  } else if (c.atEnd) {
    // The other pieces in flight were refused once each, and read again through the cache.
    EXPECT_GE(fs.refusals.load(), unitTries);
    EXPECT_LE(fs.refusals.load(), unitTries + r.maxOvlNum - 1);
  } else {
    EXPECT_EQ(fs.refusals.load(), unitTries);
  }
  EXPECT_EQ(fs.volumeSwitches.load(), c.code == EINVAL ? 1 : 0);
  EXPECT_EQ(CountOf(run.Outline(), "FILE big"), c.arrives ? 1u : 0u);
  EXPECT_EQ(CountOf(run.Outline(), "DATA_ERR big"), 0u);
  if (c.arrives) {
    EXPECT_TRUE(run.Contents()["big"] == content) << "the copy differs";
    EXPECT_EQ(run.Stats().total.readTrans, static_cast<int64_t>(content.size()));
  } else {
    EXPECT_EQ(run.Stats().total.rErrFiles, 1);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Codes, ReaderRefusedReadTest,
    ::testing::Values(
        RefusedReadCase{"NoMemory", ENOMEM, false, "Reduce MaxIO(R) size (4MB -> 3MB)\r\n", true},
        RefusedReadCase{"InvalidForUnbuffered", EINVAL, false, "", true},
        RefusedReadCase{"InvalidForUnbufferedAtEnd", EINVAL, true, "", true},
        RefusedReadCase{"IoError", EIO, false, "ReadFile(Input/output error 5) : @/big\r\n", false},
        RefusedReadCase{"IoErrorAtEnd", EIO, true, "ReadFile(Input/output error 5) : @/big\r\n",
                        false}),
    test::CaseName());

// ---------------------------------------------------------------------------------------------
// Small files, many reads in flight

// Reports every finished read as still pending to a look that does not wait, until `hold`
// reads are in flight or the reader waits for one: a reader that keeps reads of several files
// in flight then reaches `hold`, one that reads a file at a time never does.
class HeldReadsFileSys : public test::FileSysWrapper {
 public:
  HeldReadsFileSys(FileSys* base, int hold) : FileSysWrapper(base), hold(hold) {}
  std::unique_ptr<IoQueue> MakeIoQueue(uint32_t depth) override {
    return std::make_unique<Queue>(FileSysWrapper::MakeIoQueue(depth), this);
  }
  int MaxInFlight() const { return maxInFlight.load(); }

 private:
  class Queue : public test::IoQueueWrapper {
   public:
    Queue(std::unique_ptr<IoQueue> base, HeldReadsFileSys* owner)
        : IoQueueWrapper(std::move(base)), owner(owner) {}
    bool StartRead(const FileHandle& h, IoSlot* slot, SysErr* err) override {
      if (!IoQueueWrapper::StartRead(h, slot, err)) return false;
      inFlight.insert(slot);
      int n = static_cast<int>(inFlight.size());
      if (n > owner->maxInFlight.load()) owner->maxInFlight.store(n);
      if (n >= owner->hold) released = true;
      return true;
    }
    IoWait WaitIo(IoSlot* slot, int timeoutMs) override {
      if (timeoutMs > 0) released = true;
      IoWait r = IoQueueWrapper::WaitIo(slot, timeoutMs);
      if (r == IoWait::kDone && timeoutMs == 0 && !released && inFlight.count(slot) != 0) {
        return IoWait::kTimeout;
      }
      if (r == IoWait::kDone) inFlight.erase(slot);
      return r;
    }

   private:
    HeldReadsFileSys* owner;
    std::set<IoSlot*> inFlight;
    bool released = false;
  };
  int hold;
  std::atomic<int> maxInFlight{0};
};

// Small files in one directory, with a large one among them read the ordinary way.
std::map<std::string, std::string> PutSmallFiles(const std::string& dir, int count) {
  std::map<std::string, std::string> files;
  for (int i = 0; i < count; ++i) {
    char name[16];
    snprintf(name, sizeof name, "f%02d", i);
    size_t size = i == count / 2 ? 3 * kMiB + 5 : 1 + static_cast<size_t>(i) * 3001 % 70000;
    files[name] = test::PatternBytes(size, static_cast<uint32_t>(i + 7));
    if (!Put(dir + "/" + name, files[name])) return {};
  }
  return files;
}

// The FILE requests of the run, in the order the writer got them, with their walk order.
std::vector<std::pair<uint64_t, std::string>> FilesSent(ReaderRun& run) {
  std::vector<std::pair<uint64_t, std::string>> out;
  for (const Seen& s : run.Requests()) {
    if (s.cmd == REQ_FILE) out.emplace_back(s.entrySeq, s.name);
  }
  return out;
}

bool InWalkOrder(const std::vector<std::pair<uint64_t, std::string>>& sent) {
  for (size_t i = 1; i < sent.size(); ++i) {
    if (sent[i].first <= sent[i - 1].first) return false;
  }
  return true;
}

// Many small files are read at once, across files, and still reach the writer in the walk's
// order, each whole; cached or not, buffered or unbuffered.
TEST_F(ReaderTest, SmallFilesAreReadManyAtOnceAndSentInOrder) {
  std::map<std::string, std::string> files = PutSmallFiles(src, 40);
  ASSERT_EQ(files.size(), 40u);
  for (bool cold : {true, false}) {
    SCOPED_TRACE(cold ? "evicted" : "cached");
    for (const auto& [name, bytes] : files) {
      if (cold) {
        ASSERT_TRUE(Evict(src + "/" + name));
      } else {
        ASSERT_TRUE(CacheHead(src + "/" + name, bytes.size()));
      }
    }
    HeldReadsFileSys fs(FileSys::Default(), 8);
    ReaderRun run(&fs);
    ASSERT_TRUE(run.Run(MakeRequest(CopyMode::Copy), {src}, {dst}));
    EXPECT_EQ(run.Errors(), "");
    EXPECT_GE(fs.MaxInFlight(), 8);
    std::vector<std::pair<uint64_t, std::string>> sent = FilesSent(run);
    EXPECT_EQ(sent.size(), files.size());
    EXPECT_TRUE(InWalkOrder(sent));
    std::map<std::string, std::string> got = run.Contents();
    for (const auto& [name, bytes] : files) EXPECT_TRUE(got[name] == bytes) << name << " differs";
  }
}

// Small files whose unbuffered reads are all refused when they end, many in flight at once,
// are read again each into its own request: every file arrives whole and in order, and no
// refusal is reported.
TEST_F(ReaderTest, SmallFilesRefusedUnbufferedAreReadAgain) {
  std::map<std::string, std::string> files = PutSmallFiles(src, 40);
  ASSERT_EQ(files.size(), 40u);
  for (const auto& [name, bytes] : files) ASSERT_TRUE(Evict(src + "/" + name));
  if (UnitTries(src + "/f00") == 0) GTEST_SKIP() << "no unbuffered reads here";
  RefusedReadFileSys refusing(FileSys::Default(), EINVAL, true);
  HeldReadsFileSys fs(&refusing, 8);
  ReaderRun run(&fs);
  ASSERT_TRUE(run.Run(MakeRequest(CopyMode::Copy), {src}, {dst}));
  EXPECT_EQ(run.Errors(), "");
  EXPECT_GE(fs.MaxInFlight(), 8);
  EXPECT_GE(refusing.refusals.load(), 8);
  std::vector<std::pair<uint64_t, std::string>> sent = FilesSent(run);
  EXPECT_EQ(sent.size(), files.size());
  EXPECT_TRUE(InWalkOrder(sent));
  std::map<std::string, std::string> got = run.Contents();
  for (const auto& [name, bytes] : files) EXPECT_TRUE(got[name] == bytes) << name << " differs";
}

struct SmallFaultCase {
  const char* name;
  test::FaultRule rule;
  const char* line;  // the error line up to the path
};

void PrintTo(const SmallFaultCase& c, std::ostream* os) { *os << c.name; }

class ReaderSmallFaultTest : public ReaderTest,
                             public ::testing::WithParamInterface<SmallFaultCase> {};

// A file that fails or changes among others in flight is reported for itself alone; every other
// file arrives whole and in order.
TEST_P(ReaderSmallFaultTest, OnlyThatFileIsReported) {
  const SmallFaultCase& c = GetParam();
  std::map<std::string, std::string> files = PutSmallFiles(src, 20);
  ASSERT_EQ(files.size(), 20u);
  test::FaultFileSys faults(FileSys::Default());
  faults.AddFault(c.rule);
  HeldReadsFileSys fs(&faults, 8);
  ReaderRun run(&fs);
  ASSERT_TRUE(run.Run(MakeRequest(CopyMode::Copy), {src}, {dst}));
  std::string prefix = std::string(c.line) + " : " + src + "/";
  std::string errors = run.Errors();
  ASSERT_EQ(errors.rfind(prefix, 0), 0u) << errors;
  std::string failed = errors.substr(prefix.size(), errors.find("\r\n") - prefix.size());
  EXPECT_EQ(errors, prefix + failed + "\r\n");
  ASSERT_EQ(files.count(failed), 1u) << failed;
  EXPECT_GE(fs.MaxInFlight(), 8);
  EXPECT_EQ(run.Stats().total.rErrFiles, 1);
  std::vector<std::pair<uint64_t, std::string>> sent = FilesSent(run);
  EXPECT_EQ(sent.size(), files.size() - 1);
  EXPECT_TRUE(InWalkOrder(sent));
  EXPECT_EQ(CountOf(run.Outline(), "DATA_ERR " + failed), 0u);
  std::map<std::string, std::string> got = run.Contents();
  for (const auto& [name, bytes] : files) {
    if (name != failed) {
      EXPECT_TRUE(got[name] == bytes) << name << " differs";
    }
  }
  EXPECT_EQ(got.count(failed), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ReaderSmallFaultTest,
    ::testing::Values(
        SmallFaultCase{"OpenFails",
                       {test::FaultOp::kOpenFile, 5, test::FaultKind::kVanished, false},
                       "OpenFile(No such file or directory 2)"},
        SmallFaultCase{"ReadFails",
                       {test::FaultOp::kRead, 5, test::FaultKind::kIoError, false},
                       "ReadFile(Input/output error 5)"},
        SmallFaultCase{"Shrinks",
                       {test::FaultOp::kRead, 5, test::FaultKind::kShortTransfer, false},
                       "ReadFile(file is modified)"}),
    test::CaseName());

TEST_F(ReaderTest, CancelMarkerStopsReadingThatFileWithoutAnError) {
  ASSERT_TRUE(Put(src + "/big", test::PatternBytes(32 * kMiB)));
  ASSERT_TRUE(Put(src + "/small", "s"));
  ReaderRun run(FileSys::Default());
  run.cancelName = "big";
  RunRequest r = MakeRequest(CopyMode::Copy);
  r.maxOvlNum = 1;
  r.bufSize = 4 * kMiB;  // a ring of about four 1 MiB requests
  ASSERT_TRUE(run.Run(r, {src}, {dst}));
  EXPECT_EQ(run.Errors(), "");
  int bigData = 0;
  for (const Seen& s : run.Requests()) bigData += s.cmd == REQ_DATA && s.name == "big" ? 1 : 0;
  // At most what the ring held when the writer gave up; never the other 28 MiB.
  EXPECT_LE(bigData, 6);
  EXPECT_EQ(CountOf(run.Outline(), "DATA_ERR big"), 0u);
  EXPECT_EQ(CountOf(run.Outline(), "FILE small"), 1u);
  EXPECT_EQ(run.Stats().total.rErrFiles, 0);
}

// ---------------------------------------------------------------------------------------------
// The whole engine with the real writer

TEST_F(ReaderTest, EstimateThenCopyWithTheRealWriter) {
  ASSERT_TRUE(Put(src + "/a/b/c", test::PatternBytes(3 * kMiB + 5)));
  ASSERT_TRUE(Put(src + "/a/d", "d"));
  ASSERT_TRUE(Put(src + "/e", ""));
  ASSERT_TRUE(test::MakeTestSymlink(src + "/ln", "a/d"));
  RunRequest r = MakeRequest(CopyMode::Copy);
  r.flags |= CF_ESTIMATE;
  RunStats stats;
  std::string errors;
  {
    test::EngineRun run;
    run.initial = &stats;
    ASSERT_TRUE(run.Start(r, {src}, {dst}));
    ASSERT_TRUE(run.WaitEnd());
    stats = run.Stats();
    errors = run.Errors();
  }
  EXPECT_EQ(errors, "");
  EXPECT_EQ(stats.preTotal.readFiles, 4);
  EXPECT_EQ(stats.total.readFiles, stats.preTotal.readFiles);
  EXPECT_EQ(stats.total.readTrans, stats.preTotal.readTrans);
  // Times travel in 100 ns units, so the nanoseconds below that are not compared.
  EXPECT_EQ(test::TreeText(dst, {.mtime = false}), test::TreeText(src, {.mtime = false}));
  struct stat a {};
  struct stat b {};
  ASSERT_EQ(stat((src + "/a/b/c").c_str(), &a), 0);
  ASSERT_EQ(stat((dst + "/a/b/c").c_str(), &b), 0);
  EXPECT_EQ(a.st_mtim.tv_sec, b.st_mtim.tv_sec);
  EXPECT_EQ(a.st_mtim.tv_nsec / 100, b.st_mtim.tv_nsec / 100);
}

}  // namespace
}  // namespace trx
