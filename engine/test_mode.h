// Test mode: the built-in write and read benchmark. The test thread takes the reader's place in
// the request pipeline. A write test generates a tree of files with self-describing content
// (engine/test_pattern.h) in requests that the real writer writes, exactly as a copy's; a read
// test reads back, with the reader's kind of I/O, what a write test left. The test is described
// by the run's first source (engine/test_args.h); the run's destination is the test root.
//
// What the writer receives from a write test: REQ_NEWSRC (source 0), REQ_ROOTDIR, then per
// directory "dname_<i>" REQ_MKDIR, per file "fname_<j>" REQ_FILE and REQ_DATA, REQ_DIR_END and,
// with delete-on-close, REQ_DELETE of the directory; REQ_EOF at the end. The writer reads the
// test words of the engine (testMode, testOptions) for delete-on-close.
//
// Thread contract: Run is the body of the one test thread of a TestWrite run.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/file_sys.h"
#include "engine/run_context.h"
#include "engine/test_args.h"

namespace trx {

struct FileEntry;
struct RunPlan;
enum class Total : int;

class TestThread {
 public:
  explicit TestThread(const RunContext& context);
  ~TestThread();
  TestThread(const TestThread&) = delete;
  TestThread& operator=(const TestThread&) = delete;

  // The thread's body: parses the test, runs it, sends REQ_EOF, closes the work threads and
  // posts EndNotify. A malformed test text is the run's fatal error.
  void Run();

 private:
  // --- the write test (test_mode.cc) ---
  bool RunWriteTest(const TestArgs& testArgs);
  // Builds the entry of a test directory or file (size 0 for a directory) into entryBuf.
  FileEntry* MakeEntry(std::string_view name, bool isDir, int64_t size, int64_t now);
  // Sends the file's data in requests of the ring's I/O unit. false when the run stops.
  bool SendFile(FileEntry* e, uint32_t options);
  bool SendPlain(int32_t cmd, const FileEntry* e);
  bool SendNewSource();
  void BetweenRequests();

  // --- the read test (test_mode_read.cc) ---
  void RunReadTest(const TestArgs& testArgs);
  // Reads the file name of dir to its end; false when it cannot be opened or read.
  bool ReadTestFile(const DirHandle& dir, std::string_view name, uint32_t options);
  // One pass over the file with up to depth reads in flight. *refused: an unbuffered read was
  // refused before anything was read (the file is then read again through the cache).
  bool ReadPass(FileHandle& h, int64_t size, uint32_t options, bool* refused);

  bool Aborted() const;
  void Count(Total which, int64_t n);
  void EndOfRun();

  RunContext ctx;
  RunPlan& plan;
  FileSys* fs;
  uint64_t entrySeq = 0;
  std::vector<uint64_t> entryBuf;  // the entry being sent (8-aligned)
  std::unique_ptr<IoQueue> ioQueue;
  std::vector<IoSlot> readSlots;
};

}  // namespace trx
