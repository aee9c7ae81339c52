// The test thread's frame and its write test: the synthetic tree sent to the real writer.
#include "engine/test_mode.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "engine/engine_internal.h"
#include "engine/file_entry.h"
#include "engine/req_header.h"
#include "engine/req_pipeline.h"
#include "engine/speed_control.h"
#include "engine/tarvonix.h"
#include "engine/test_pattern.h"
#include "engine/thread_control.h"
#include "foundation/file_time.h"
#include "foundation/tick.h"

namespace trx {
namespace {

// Modes of what the test makes: what a user's own files and directories usually get.
constexpr uint32_t kTestFileMode = 0100644;
constexpr uint32_t kTestDirMode = 040755;

std::string NumberedName(const char* stem, int32_t n) {
  char name[32];
  std::snprintf(name, sizeof name, "%s_%d", stem, static_cast<int>(n));
  return name;
}

}  // namespace

TestThread::TestThread(const RunContext& context)
    : ctx(context), plan(context.engine->plan), fs(context.engine->fileSys) {}

TestThread::~TestThread() = default;

bool TestThread::Aborted() const { return ctx.engine->IsAborted(); }

void TestThread::Count(Total which, int64_t n) {
  ctx.engine->curTotal.load(std::memory_order_relaxed)->Add(which, n);
}

void TestThread::Run() {
  Tarvonix& engine = *ctx.engine;
  TestArgs testArgs;
  const std::string text = plan.srcList.empty() ? std::string() : plan.srcList[0];
  if (!ParseTestArgs(text, &testArgs)) {
    engine.Fatal(kTestFormatError);
  } else {
    engine.testOptions.store(testArgs.options, std::memory_order_relaxed);
    engine.testMode.store(true, std::memory_order_relaxed);
    if (testArgs.write) {
      (void)RunWriteTest(testArgs);
    } else {
      RunReadTest(testArgs);
    }
  }
  EndOfRun();
}

void TestThread::EndOfRun() {
  if (!Aborted()) (void)SendPlain(REQ_EOF, nullptr);
  {
    WaitCondLock guard(ctx.pipeline->ReqCond());
    (void)ctx.pipeline->WaitForConsumeQueue();
  }
  // Joins the writer (and the digest threads): nothing reads the test words after this.
  if (ctx.threads != nullptr) ctx.threads->CloseWorkThreads(nullptr, nullptr);
  ctx.engine->testMode.store(false, std::memory_order_relaxed);
  ctx.engine->testOptions.store(0, std::memory_order_relaxed);
  ctx.engine->endTick.store(Tick64(), std::memory_order_relaxed);
  RunNotifier* notifier = plan.req.notifyWnd;
  if (notifier != nullptr) notifier->PostNotify(plan.req.notifyMsg, NotifyKind::EndNotify);
}

// --- the write test --------------------------------------------------------------------------

bool TestThread::RunWriteTest(const TestArgs& testArgs) {
  if (!SendNewSource() || !SendPlain(REQ_ROOTDIR, nullptr)) return false;
  const int64_t now = FileTimeNow();
  const bool deleteOnClose = (testArgs.options & kTestOptDeleteOnClose) != 0;
  std::vector<uint64_t> dirBuf;
  for (int32_t loop = 0; loop < testArgs.loops; ++loop) {
    for (int32_t i = 0; i < testArgs.dirs; ++i) {
      if (Aborted()) return false;
      FileEntry* dir = MakeEntry(NumberedName("dname", i), true, 0, now);
      if (dir == nullptr || !SendPlain(REQ_MKDIR, dir)) return false;
      // Kept for its REQ_DELETE: the files' entries reuse entryBuf.
      dirBuf.assign(entryBuf.begin(), entryBuf.end());
      for (int32_t j = 0; j < testArgs.files; ++j) {
        FileEntry* file = MakeEntry(NumberedName("fname", j), false, testArgs.size, now);
        if (file == nullptr || !SendFile(file, testArgs.options)) return false;
        BetweenRequests();
      }
      if (!SendPlain(REQ_DIR_END, nullptr)) return false;
      if (deleteOnClose &&
          !SendPlain(REQ_DELETE, reinterpret_cast<const FileEntry*>(dirBuf.data()))) {
        return false;
      }
    }
  }
  {
    // Everything sent is written before the end is sent (on one disk the last batch is handed
    // over first).
    WaitCondLock guard(ctx.pipeline->ReqCond());
    if (!ctx.pipeline->WaitForConsumeQueue()) return false;
  }
  // The test's time runs until what it wrote is on stable storage: unbuffered writes may still
  // sit in the device's cache (a virtual disk's host cache above all).
  // A root that could not be made has had its errors reported by the writer.
  DirHandle root;
  SysErr err;
  if (fs->OpenDir(DirHandle::Cwd(), plan.dst.path, true, &root, nullptr) &&
      !fs->SyncVolume(root, &err)) {
    ctx.engine->ReportError("FlushFileBuffers", plan.dst.path, 0, err);
    return false;
  }
  return !Aborted();
}

FileEntry* TestThread::MakeEntry(std::string_view name, bool isDir, int64_t size, int64_t now) {
  EntryInfo info;
  info.kind = isDir ? EntryKind::kDir : EntryKind::kFile;
  info.size = size;
  info.allocated = size;  // dense: no hole to keep
  info.accessTime = info.writeTime = info.createTime = info.changeTime = now;
  info.attr = isDir ? kAttrDirectory : kAttrNormal;
  info.mode = isDir ? kTestDirMode : kTestFileMode;
  info.linkCount = 1;
  entryBuf.assign(FileEntrySize(name.size(), 0, false) / 8, 0);
  FileEntry* e = BuildFileEntry(info, name, {}, false, entryBuf.data(), entryBuf.size() * 8);
  if (e == nullptr) {
    ctx.engine->Fatal("Internal Error(test entry)");
    return nullptr;
  }
  // Test entries are numbered as a walk numbers what it finds.
  e->entrySeq = ++entrySeq;
  return e;
}

bool TestThread::SendFile(FileEntry* e, uint32_t options) {
  ReqPipeline& pipe = *ctx.pipeline;
  const bool estimating = ctx.engine->estimating.load(std::memory_order_relaxed);
  if (plan.listing || estimating) return SendPlain(REQ_FILE, e);
  const bool pattern = (options & (kTestOptNoPattern | kTestOptBufferStart)) == 0;
  int32_t cmd = REQ_FILE;
  int64_t sent = 0;
  while (sent < e->size) {
    ReqHeader* req = nullptr;
    {
      WaitCondLock guard(pipe.ReqCond());
      // The writer failed this file (and said why): the rest of it is not sent.
      if (pipe.TakeCancelMarker(e->entrySeq)) return true;
      req = pipe.AllocReqBuf(e->copySize, e->size - sent, e->size);
      if (req == nullptr) return false;
    }
    // The request is this thread's until it is sent: filled outside the lock.
    const int64_t n = std::min<int64_t>(req->bufSize, e->size - sent);
    if (pattern) FillTestPattern(req->data, static_cast<size_t>(n), e->entrySeq, sent);
    req->readSize = static_cast<int32_t>(n);
    req->offset = sent;
    CopyEntryToPayload(*e, req->Payload());
    {
      WaitCondLock guard(pipe.ReqCond());
      if (!pipe.SendRequest(cmd, req)) return false;
    }
    sent += n;
    cmd = REQ_DATA;
    if (sent < e->size) BetweenRequests();
  }
  return !Aborted();
}

bool TestThread::SendPlain(int32_t cmd, const FileEntry* e) {
  ReqPipeline& pipe = *ctx.pipeline;
  WaitCondLock guard(pipe.ReqCond());
  ReqHeader* req = pipe.AllocReqBuf(e != nullptr ? e->copySize : 0, 0, 0);
  if (req == nullptr) return false;
  if (e != nullptr) CopyEntryToPayload(*e, req->Payload());
  return pipe.SendRequest(cmd, req);
}

bool TestThread::SendNewSource() {
  // The writer takes the volume's I/O sizes with it.
  ReqPipeline& pipe = *ctx.pipeline;
  WaitCondLock guard(pipe.ReqCond());
  ReqHeader* req = pipe.AllocReqBuf(sizeof(NewSrcPayload), 0, 0);
  if (req == nullptr) return false;
  NewSrcPayload payload;
  payload.srcIndex = 0;
  payload.sameDisk = plan.alternate ? 1 : 0;
  std::memcpy(req->Payload(), &payload, sizeof payload);
  return pipe.SendRequest(REQ_NEWSRC, req);
}

void TestThread::BetweenRequests() {
  ctx.speed->SpeedWait();
  if (!ctx.pipeline->BatchNearlyFull()) return;
  WaitCondLock guard(ctx.pipeline->ReqCond());
  (void)ctx.pipeline->HandOverBatch();
}

}  // namespace trx
