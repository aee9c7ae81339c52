#include "engine/req_pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/byte_units.h"
#include "engine/file_entry.h"
#include "tests/engine/run_control_fixture.h"
#include "tests/support/case_name.h"
#include "tests/support/wait_until.h"

namespace trx {
namespace {

using namespace std::chrono_literals;
using test::ControlSet;

PipelineParams Params(int64_t bufSize, int32_t maxOvlNum, int64_t maxOvlSize, bool sameDisk) {
  PipelineParams p;
  p.bufSize = bufSize;
  p.maxOvlNum = maxOvlNum;
  p.maxOvlSize = maxOvlSize;
  p.readSize = maxOvlSize;
  p.overlapped = maxOvlNum >= 2;
  p.sameDisk = sameDisk;
  return p;
}

// ---------------------------------------------------------------------------------------------
// Sizes

TEST(RingSizeTest, FollowsTheBufferAndRequestSizes) {
  EXPECT_EQ(RingSizeFor(Params(8 * kMiB, 1, kMiB, true)),
            static_cast<size_t>(8 * kMiB + 8 * 4096 + 16384));
  EXPECT_EQ(RingSizeFor(Params(33 * kMiB, 8, kMiB, false)),
            static_cast<size_t>(33 * kMiB + 4 * 4096 + 16384));
  PipelineParams listing = Params(512 * kMiB, 8, kMiB, false);
  listing.listing = true;
  EXPECT_EQ(RingSizeFor(listing), 128u * 1024);
}

struct UnitCase {
  const char* name;
  int32_t maxOvlNum;
  int64_t readSize;
  int64_t fileSize;
  bool splitForCards;
  bool autoSlowIo;
  int32_t waitLv;
  int64_t want;
};

class IoUnitTest : public testing::TestWithParam<UnitCase> {};

TEST_P(IoUnitTest, Unit) {
  const UnitCase& c = GetParam();
  PipelineParams p = Params(64 * kMiB, c.maxOvlNum, kMiB, false);
  p.splitForCards = c.splitForCards;
  p.autoSlowIo = c.autoSlowIo;
  EXPECT_EQ(IoUnitFor(p, c.readSize, c.waitLv, c.fileSize), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IoUnitTest,
    testing::Values(
        // 600 KiB / 8 is below 256 KiB: the floor holds.
        UnitCase{"File600KiBSplitsTo256KiB", 8, kMiB, 600 * kKiB, true, false, 0, 256 * kKiB},
        UnitCase{"File6MiBSplitsTo512KiB", 8, kMiB, 6 * kMiB, true, false, 0, 512 * kKiB},
        UnitCase{"File300KiBIsNotSplit", 8, kMiB, 300 * kKiB, true, false, 0, kMiB},
        UnitCase{"NoSplitWithoutOverlap", 1, kMiB, 600 * kKiB, true, false, 0, kMiB},
        UnitCase{"NoSplitOnCardsWithoutOption", 8, kMiB, 600 * kKiB, false, false, 0, kMiB},
        UnitCase{"LargeFileKeepsFullUnit", 8, kMiB, 20 * kMiB, true, false, 0, kMiB},
        UnitCase{"AtMost20Ways", 32, kMiB, 10 * kMiB, true, false, 0, 512 * kKiB},
        UnitCase{"AutoSlowLowLevel1MiB", 1, 8 * kMiB, 64 * kMiB, true, true, 5, kMiB},
        UnitCase{"AutoSlowHighLevel256KiB", 1, 8 * kMiB, 64 * kMiB, true, true, 50, 256 * kKiB},
        UnitCase{"AutoSlowOffKeepsReadSize", 1, 8 * kMiB, 64 * kMiB, true, false, 50, 8 * kMiB},
        UnitCase{"FullSpeedKeepsReadSize", 1, 8 * kMiB, 64 * kMiB, true, true, 0, 8 * kMiB}),
    test::CaseName());

// ---------------------------------------------------------------------------------------------
// Single-threaded protocol checks

class PipelineTest : public testing::Test {
 protected:
  bool Init(const PipelineParams& params) { return pipe.Init(params); }
  // Takes, checks and releases every request queued for the writer.
  void Drain() {
    while (ReqHeader* req = pipe.TakeWriterRequest()) {
      EXPECT_TRUE(pipe.CheckRequest(req, "Internal Error(canaryw)"));
      EXPECT_TRUE(pipe.ReleaseRequest(req));
    }
    pipe.SetWriterIdle(true);
  }

  ControlSet set;
  ReqPipeline pipe{set.control, set.speed};
  WaitCondLock lock{pipe.ReqCond()};
};

TEST_F(PipelineTest, RegionsAreLaidOutDataFirstAligned) {
  PipelineParams p = Params(8 * kMiB, 8, kMiB, false);
  p.memAlign = 8192;
  p.bigCluster = 16384;
  ASSERT_TRUE(Init(p));
  ReqHeader* small = pipe.AllocReqBuf(100, 0, 0);  // no data: header only, unaligned
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(small->bufSize, 0);
  EXPECT_EQ(small->regionSize % 8, 0);
  EXPECT_GE(static_cast<size_t>(small->regionSize), sizeof(ReqHeader) + 100);
  EXPECT_EQ(small->checkWord, kReqFreshMark);
  EXPECT_EQ(small->seq, 0u);

  ReqHeader* req = pipe.AllocReqBuf(64, 600 * kKiB, 600 * kKiB);
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(req->data) % 8192, 0u);
  EXPECT_EQ(req->bufSize, 256 * kKiB);
  EXPECT_EQ(reinterpret_cast<char*>(req), req->data + req->bufSize);
  EXPECT_EQ(req->RegionEnd(), pipe.RingBase() + pipe.UsedOffset());
  // The last piece of a file is rounded up to the cluster.
  ReqHeader* tail = pipe.AllocReqBuf(64, 88 * kKiB + 1, 600 * kKiB);
  ASSERT_NE(tail, nullptr);
  EXPECT_EQ(tail->bufSize, 96 * kKiB);
  EXPECT_EQ(pipe.LiveRegions(), 3);
  EXPECT_TRUE(set.fatal.Lines().empty());
}

TEST_F(PipelineTest, SendSealsTheCheckWordInSequence) {
  ASSERT_TRUE(Init(Params(8 * kMiB, 8, kMiB, false)));
  for (int i = 1; i <= 3; ++i) {
    ReqHeader* req = pipe.AllocReqBuf(0, 0, 0);
    ASSERT_TRUE(pipe.SendRequest(REQ_MKDIR, req));
    EXPECT_EQ(req->seq, static_cast<uint64_t>(i));
    EXPECT_EQ(req->checkWord, req->seq ^ kReqSeqXor);
    EXPECT_EQ(req->cmd, REQ_MKDIR);
    EXPECT_EQ(pipe.LastSentEnd(), static_cast<size_t>(req->RegionEnd() - pipe.RingBase()));
  }
  EXPECT_EQ(pipe.WriterQueueCount(), 3);
  Drain();
  EXPECT_EQ(pipe.ReleasedCount(), 3u);
  EXPECT_EQ(pipe.FreeOffset(), pipe.LastSentEnd());
  EXPECT_EQ(pipe.LiveRegions(), 0);
}

// Small files on different disks keep reusing the start of the ring instead of walking fresh
// memory; a region still alive keeps the next one behind it.
TEST_F(PipelineTest, EmptyRingStartsOverAtItsBase) {
  ASSERT_TRUE(Init(Params(8 * kMiB, 8, kMiB, false)));
  for (int i = 0; i < 3; ++i) {
    ReqHeader* req = pipe.AllocReqBuf(64, 40 * kKiB, 40 * kKiB);
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(req->data, pipe.RingBase()) << i;
    ASSERT_TRUE(pipe.SendRequest(REQ_FILE, req));
    Drain();
  }
  ReqHeader* alive = pipe.AllocReqBuf(64, 40 * kKiB, 40 * kKiB);
  ASSERT_TRUE(pipe.SendRequest(REQ_FILE, alive));
  ReqHeader* next = pipe.AllocReqBuf(64, 40 * kKiB, 40 * kKiB);
  ASSERT_NE(next, nullptr);
  EXPECT_GE(next->data, alive->RegionEnd());
  // Giving back the newest region still works from the offset taken before it.
  size_t mark = static_cast<size_t>(next->RegionEnd() - pipe.RingBase());
  ASSERT_TRUE(pipe.SendRequest(REQ_FILE, next));
  Drain();
  ASSERT_NE(pipe.AllocReqBuf(64, 40 * kKiB, 40 * kKiB), nullptr);
  pipe.CancelReqBuf(mark);
  EXPECT_EQ(pipe.LiveRegions(), 0);
  EXPECT_TRUE(set.fatal.Lines().empty());
}

// Different disks, a reader always one file ahead of a writer that keeps up: the ring goes
// back to its base at the hot span instead of walking (and touching) all of its memory.
TEST_F(PipelineTest, ReaderOneAheadKeepsToTheHotSpan) {
  ASSERT_TRUE(Init(Params(64 * kMiB, 8, kMiB, false)));
  // Eight reads and eight writes of 1 MiB in flight, as much queued, two pieces of slack.
  const size_t span = pipe.HotSpan();
  ASSERT_EQ(span, 34 * kMiB);
  ReqHeader* ahead = nullptr;
  size_t highest = 0;
  int backToBase = 0;
  for (int i = 0; i < 6000; ++i) {
    int64_t size = (1 + i % 64) * kKiB;
    ReqHeader* req = pipe.AllocReqBuf(64, size, size);
    ASSERT_NE(req, nullptr) << i;
    if (req->data == pipe.RingBase()) ++backToBase;
    highest = std::max(highest, static_cast<size_t>(req->RegionEnd() - pipe.RingBase()));
    ASSERT_TRUE(pipe.SendRequest(REQ_FILE, req));
    if (ahead != nullptr) {
      // The writer finishes the older file while the newer one is still being read.
      ASSERT_EQ(pipe.TakeWriterRequest(), ahead);
      ASSERT_TRUE(pipe.ReleaseRequest(ahead));
      ASSERT_EQ(pipe.LiveRegions(), 1);
    }
    ahead = req;
  }
  EXPECT_LE(highest, span);
  EXPECT_EQ(pipe.TouchedEnd(), highest);
  EXPECT_GE(backToBase, 5);
  EXPECT_EQ(pipe.HotSpan(), span);
  Drain();
  EXPECT_EQ(pipe.ReleasedCount(), 6000u);
  EXPECT_TRUE(set.fatal.Lines().empty());
}

TEST_F(PipelineTest, CancelGivesBackEveryUnsentRegionSinceTheOffset) {
  ASSERT_TRUE(Init(Params(8 * kMiB, 8, kMiB, false)));
  ReqHeader* kept = pipe.AllocReqBuf(0, kMiB, 8 * kMiB);
  size_t before = pipe.UsedOffset();
  ASSERT_NE(pipe.AllocReqBuf(0, kMiB, 8 * kMiB), nullptr);
  ASSERT_NE(pipe.AllocReqBuf(0, kMiB, 8 * kMiB), nullptr);
  pipe.CancelReqBuf(before);
  EXPECT_EQ(pipe.UsedOffset(), before);
  EXPECT_EQ(pipe.LiveRegions(), 1);
  ASSERT_TRUE(pipe.SendRequest(REQ_FILE, kept));
  ReqHeader* again = pipe.AllocReqBuf(0, kMiB, 8 * kMiB);
  EXPECT_EQ(again->allocFrom, before);
  EXPECT_TRUE(set.fatal.Lines().empty());
}

// Regions the producer holds unsent can never be freed by waiting: AllocReqBuf says so
// instead of waiting for itself.
TEST_F(PipelineTest, OwnUnsentRegionsReportBlockedInsteadOfWaitingForEver) {
  ASSERT_TRUE(Init(Params(4 * kMiB, 8, kMiB, false)));
  std::vector<ReqHeader*> held;
  for (int i = 0; i < 20; ++i) {
    ReqHeader* req = pipe.AllocReqBuf(0, kMiB, 64 * kMiB);
    if (req == nullptr) break;
    held.push_back(req);
  }
  ASSERT_GE(held.size(), 3u);
  ASSERT_LT(held.size(), 20u);
  EXPECT_TRUE(pipe.AllocBlockedByOwn());
  EXPECT_FALSE(set.control.IsAborted());
  for (ReqHeader* req : held) ASSERT_TRUE(pipe.SendRequest(REQ_DATA, req));
  Drain();
  EXPECT_NE(pipe.AllocReqBuf(0, kMiB, 64 * kMiB), nullptr);
  EXPECT_FALSE(pipe.AllocBlockedByOwn());
}

TEST_F(PipelineTest, DigestStageSeesRequestsFirst) {
  PipelineParams p = Params(8 * kMiB, 8, kMiB, false);
  p.digestStage = true;
  ASSERT_TRUE(Init(p));
  ASSERT_TRUE(pipe.SendRequest(REQ_FILE, pipe.AllocReqBuf(0, 0, 0)));
  ASSERT_TRUE(pipe.SendRequest(REQ_EOF, pipe.AllocReqBuf(0, 0, 0)));
  EXPECT_EQ(pipe.DigestQueueCount(), 2);
  EXPECT_EQ(pipe.WriterQueueCount(), 0);
  ASSERT_TRUE(pipe.ForwardFromDigest(pipe.DigestQueueHead()));
  EXPECT_EQ(pipe.WriterQueueCount(), 1);
  // On one disk the digest stage feeds the batch, which the hand-over passes on.
  pipe.SetSameDisk(true);
  ASSERT_TRUE(pipe.ForwardFromDigest(pipe.DigestQueueHead()));
  EXPECT_EQ(pipe.BatchCount(), 1);
  EXPECT_EQ(pipe.WriterQueueCount(), 1);
}

// Protocol violations between the threads are fatal and abort the run.
struct MisuseCase {
  const char* name;
  std::function<void(ReqPipeline&)> act;
  const char* line;
};

class PipelineMisuseTest : public testing::TestWithParam<MisuseCase> {};

TEST_P(PipelineMisuseTest, IsFatal) {
  ControlSet set;
  ReqPipeline pipe(set.control, set.speed);
  ASSERT_TRUE(pipe.Init(Params(8 * kMiB, 8, kMiB, false)));
  WaitCondLock lock(pipe.ReqCond());
  GetParam().act(pipe);
  EXPECT_TRUE(set.control.IsAborted());
  std::vector<std::string> lines = set.fatal.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], GetParam().line);
  // Once aborted, the pipeline refuses quietly.
  EXPECT_EQ(pipe.AllocReqBuf(0, 0, 0), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PipelineMisuseTest,
    testing::Values(MisuseCase{"SendTwice",
                               [](ReqPipeline& p) {
                                 ReqHeader* r = p.AllocReqBuf(0, 0, 0);
                                 (void)p.SendRequest(REQ_FILE, r);
                                 (void)p.SendRequest(REQ_FILE, r);
                               },
                               "Illegal Request (internal error)"},
                    MisuseCase{"SendOutOfAllocationOrder",
                               [](ReqPipeline& p) {
                                 p.AllocReqBuf(0, 0, 0);
                                 (void)p.SendRequest(REQ_FILE, p.AllocReqBuf(0, 0, 0));
                               },
                               "Illegal Request (internal error)"},
                    MisuseCase{
                        "SendUnknownCommand",
                        [](ReqPipeline& p) { (void)p.SendRequest(19, p.AllocReqBuf(0, 0, 0)); },
                        "Illegal Request (internal error)"},
                    MisuseCase{"ReadSizeBeyondCapacity",
                               [](ReqPipeline& p) {
                                 ReqHeader* r = p.AllocReqBuf(0, 4096, 4096);
                                 r->readSize = r->bufSize + 1;
                                 (void)p.SendRequest(REQ_FILE, r);
                               },
                               "Illegal Request (internal error)"},
                    MisuseCase{"ReleaseOutOfOrder",
                               [](ReqPipeline& p) {
                                 (void)p.SendRequest(REQ_FILE, p.AllocReqBuf(0, 0, 0));
                                 (void)p.SendRequest(REQ_FILE, p.AllocReqBuf(0, 0, 0));
                                 p.TakeWriterRequest();
                                 (void)p.ReleaseRequest(p.TakeWriterRequest());
                               },
                               "Internal Error(release)"},
                    MisuseCase{"CancelSentRegion",
                               [](ReqPipeline& p) {
                                 size_t before = p.UsedOffset();
                                 (void)p.SendRequest(REQ_FILE, p.AllocReqBuf(0, 0, 0));
                                 p.CancelReqBuf(before);
                               },
                               "CancelReqBuf (internal error)"},
                    MisuseCase{"DamagedCheckWord",
                               [](ReqPipeline& p) {
                                 (void)p.SendRequest(REQ_FILE, p.AllocReqBuf(0, 0, 0));
                                 ReqHeader* r = p.TakeWriterRequest();
                                 r->checkWord ^= 1;
                                 (void)p.CheckRequest(r, "Internal Error(canaryw)");
                               },
                               "Internal Error(canaryw)"},
                    MisuseCase{"ForwardNotTheDigestHead",
                               [](ReqPipeline& p) {
                                 (void)p.SendRequest(REQ_FILE, p.AllocReqBuf(0, 0, 0));
                                 (void)p.ForwardFromDigest(p.TakeWriterRequest());
                               },
                               "Internal Error(digest)"}),
    test::CaseName());

TEST(PipelineInitTest, RingThatCannotBeHadIsFatal) {
  ControlSet set;
  ReqPipeline pipe(set.control, set.speed);
  EXPECT_FALSE(pipe.Init(Params(int64_t{1} << 50, 1, kMiB, false)));
  ASSERT_EQ(set.fatal.Lines().size(), 1u);
  EXPECT_EQ(set.fatal.Lines()[0], "Can't alloc memory(mainBuf)");
}

// ---------------------------------------------------------------------------------------------
// A fake reader and writer on real threads

struct Payload {
  alignas(8) unsigned char bytes[FileEntrySize(16, 0, false)];
};

// Bytes the producer writes into a data area and the consumer checks: the first and last 64
// bytes and every 4096th byte carry the request's sequence number.
void Stamp(ReqHeader* req, uint64_t seq, bool whole) {
  unsigned char b = static_cast<unsigned char>(seq * 131 + 7);
  if (whole) {
    std::memset(req->data, b, static_cast<size_t>(req->readSize));
    return;
  }
  size_t n = static_cast<size_t>(req->readSize);
  std::memset(req->data, b, std::min<size_t>(n, 64));
  if (n > 64) std::memset(req->data + n - 64, b, 64);
  for (size_t at = 4096; at < n; at += 4096) req->data[at] = static_cast<char>(b);
}

bool StampIntact(const ReqHeader* req, bool whole) {
  unsigned char b = static_cast<unsigned char>(req->seq * 131 + 7);
  size_t n = static_cast<size_t>(req->readSize);
  auto same = [&](size_t from, size_t len) {
    for (size_t i = from; i < from + len; ++i) {
      if (static_cast<unsigned char>(req->data[i]) != b) return false;
    }
    return true;
  };
  if (whole) return same(0, n);
  if (!same(0, std::min<size_t>(n, 64))) return false;
  if (n > 64 && !same(n - 64, 64)) return false;
  for (size_t at = 4096; at < n; at += 4096) {
    if (static_cast<unsigned char>(req->data[at]) != b) return false;
  }
  return true;
}

// The writer's part: takes requests in order, checks them, "writes" them, releases them.
class FakeWriter {
 public:
  FakeWriter(ReqPipeline& pipeline, bool wholeStamps) : pipe(pipeline), whole(wholeStamps) {}

  void Run() {
    WaitCondLock lock(pipe.ReqCond());
    for (;;) {
      ReqHeader* req = pipe.TakeWriterRequest();
      if (req == nullptr) {
        if (takenSinceIdle) {
          ++batches;
          takenSinceIdle = false;
        }
        pipe.SetWriterIdle(true);
        if (!pipe.WaitStep(100)) return;
        continue;
      }
      takenSinceIdle = true;
      busy = true;
      if (holdFirstUntilAsleep != 0) {
        // Holds its first request until the producer sleeps for room.
        pipe.ReqCond().UnLock();
        EXPECT_TRUE(test::WaitUntil([&] { return test::ThreadAsleep(holdFirstUntilAsleep); }));
        pipe.ReqCond().Lock();
        holdFirstUntilAsleep = 0;
      }
      if (stallOnFirst) {
        // Holds its first request for ever: the producer must run out of room.
        while (pipe.WaitStep(100)) {
        }
        return;
      }
      pipe.ReqCond().UnLock();
      Check(req);
      if (workUs > 0) std::this_thread::sleep_for(std::chrono::microseconds(workUs));
      pipe.ReqCond().Lock();
      if (failEntrySeq != 0 && req->cmd == REQ_FILE && req->Entry()->entrySeq == failEntrySeq) {
        pipe.SetCancelMarker(failEntrySeq);
        sentWhenFailed = pipe.SentCount();
      }
      busy = false;
      bool eof = req->cmd == REQ_EOF;
      EXPECT_TRUE(pipe.ReleaseRequest(req));
      if (eof) {
        pipe.SetWriterIdle(true);
        return;
      }
    }
  }

  void Check(const ReqHeader* req) {
    if (!pipe.CheckRequest(req, "Internal Error(canaryw)")) ++damaged;
    if (req->seq != lastSeq + 1) ++outOfOrder;
    lastSeq = req->seq;
    if (req->readSize > 0) {
      if (!StampIntact(req, whole)) ++damaged;
      if (lastData != nullptr && req->data < lastData) ++wraps;
      lastData = req->data;
      bytes += req->readSize;
    }
    if (req->cmd == REQ_FILE || req->cmd == REQ_DATA) {
      const FileEntry* e = req->Entry();
      if (e->Name() != "file") ++damaged;
      if (failEntrySeq != 0 && e->entrySeq == failEntrySeq && req->seq > sentWhenFailed &&
          sentWhenFailed != 0) {
        ++afterCancel;
      }
    }
  }

  ReqPipeline& pipe;
  bool whole;
  std::atomic<bool> busy{false};
  bool stallOnFirst = false;
  std::atomic<int> holdFirstUntilAsleep{0};  // thread id of the producer
  int workUs = 0;
  uint64_t failEntrySeq = 0;
  // Results, read after the thread has ended.
  uint64_t sentWhenFailed = 0;
  uint64_t lastSeq = 0;
  const char* lastData = nullptr;
  int damaged = 0;
  int outOfOrder = 0;
  int wraps = 0;
  int batches = 0;
  int afterCancel = 0;
  int64_t bytes = 0;
  bool takenSinceIdle = false;
};

// The reader's part: sends files in requests with up to depth regions read "in flight".
class FakeReader {
 public:
  FakeReader(ReqPipeline& pipeline, FakeWriter& fakeWriter, bool wholeStamps)
      : pipe(pipeline), writer(fakeWriter), whole(wholeStamps) {}

  // REQUIRES: request lock.
  bool SendFile(uint64_t entrySeq, int64_t size, size_t depth) {
    EntryInfo info;
    info.name = "file";
    info.kind = EntryKind::kFile;
    info.size = size;
    Payload payload;
    FileEntry* entry = BuildFileEntry(info, payload.bytes, sizeof(payload.bytes));
    entry->entrySeq = entrySeq;
    std::deque<std::pair<ReqHeader*, size_t>> pending;  // region and usedOffset before it
    int64_t allocated = 0;
    bool allocatedAny = false;
    bool sentAny = false;
    while (allocated < size || !allocatedAny || !pending.empty()) {
      if (pipe.TakeCancelMarker(entrySeq)) {
        // The writer failed this file: give back what is read ahead, send nothing more.
        if (!pending.empty()) pipe.CancelReqBuf(pending.front().second);
        ++cancelledFiles;
        return true;
      }
      bool wantMore = pending.size() < depth && (allocated < size || !allocatedAny);
      if (wantMore && pending.empty() && pipe.BatchNearlyFull()) {
        if (!pipe.HandOverBatch()) return false;
        ++handOvers;
      }
      if (wantMore && !(pipe.BatchNearlyFull() && !pending.empty())) {
        size_t before = pipe.UsedOffset();
        ReqHeader* req = pipe.AllocReqBuf(entry->copySize, size - allocated, size);
        if (req != nullptr) {
          int64_t wanted =
              std::min<int64_t>(size - allocated, IoUnitFor(params, pipe.ReadSize(), 0, size));
          if (req->bufSize < wanted) ++shrunk;
          req->readSize = static_cast<int32_t>(std::min<int64_t>(req->bufSize, size - allocated));
          req->offset = allocated;
          allocated += req->readSize;
          allocatedAny = true;
          CopyEntryToPayload(*entry, req->Payload());
          pending.emplace_back(req, before);
          continue;
        }
        if (!pipe.AllocBlockedByOwn() || pending.empty()) return false;
        ++blockedByOwn;  // send what is read, then ask again
      }
      if (pending.empty()) continue;
      ReqHeader* req = pending.front().first;
      pending.pop_front();
      uint64_t seq = pipe.SentCount() + 1;  // only this thread sends
      // Data arrives without the lock, as asynchronous reads do.
      pipe.ReqCond().UnLock();
      Stamp(req, seq, whole);
      pipe.ReqCond().Lock();
      if (writer.busy) ++sendsWhileWriterBusy;
      if (pipe.SameDisk() &&
          pipe.ReleasedCount() + static_cast<uint64_t>(pipe.BatchCount()) != pipe.SentCount()) {
        ++sendsWithUnwrittenBatch;
      }
      if (!pipe.SendRequest(sentAny ? REQ_DATA : REQ_FILE, req)) return false;
      sentAny = true;
    }
    return true;
  }

  // REQUIRES: request lock.
  bool SendBare(int32_t cmd) {
    ReqHeader* req = pipe.AllocReqBuf(24, 0, 0);
    if (req == nullptr) return false;
    if (writer.busy) ++sendsWhileWriterBusy;
    return pipe.SendRequest(cmd, req);
  }

  ReqPipeline& pipe;
  FakeWriter& writer;
  bool whole;
  PipelineParams params;
  int handOvers = 0;
  int shrunk = 0;
  int blockedByOwn = 0;
  int cancelledFiles = 0;
  int sendsWhileWriterBusy = 0;
  int sendsWithUnwrittenBatch = 0;
};

struct Rig {
  explicit Rig(const PipelineParams& p, bool wholeStamps = false)
      : writer(pipe, wholeStamps), reader(pipe, writer, wholeStamps) {
    EXPECT_TRUE(pipe.Init(p));
    reader.params = p;
  }
  // Runs the reader body on this thread while the writer runs on its own.
  void Run(const std::function<bool(FakeReader&)>& body) {
    std::thread writerThread([this] {
      SetThisThreadRole(ThreadRole::kWriter);
      writer.Run();
    });
    {
      SetThisThreadRole(ThreadRole::kReader);
      WaitCondLock lock(pipe.ReqCond());
      bool ok = body(reader) && reader.SendBare(REQ_EOF) && pipe.WaitForConsumeQueue();
      EXPECT_TRUE(ok);
      if (!ok) {
        set.abortFlag = 1;
        pipe.Notify();
      }
    }
    writerThread.join();
    SetThisThreadRole(ThreadRole::kOther);
    EXPECT_EQ(writer.damaged, 0);
    EXPECT_EQ(writer.outOfOrder, 0);
    EXPECT_EQ(writer.lastSeq, pipe.SentCount());
    EXPECT_TRUE(set.fatal.Lines().empty());
  }

  ControlSet set;
  ReqPipeline pipe{set.control, set.speed};
  FakeWriter writer;
  FakeReader reader;
};

// bufSize 8 MiB, maxOvlNum 1, one disk: a 100 MiB file goes in many batches, and the reader
// never sends while anything handed over is still unwritten.
TEST(PipelineThreadsTest, OneDiskCarriesALargeFileInAlternatingBatches) {
  Rig rig(Params(8 * kMiB, 1, kMiB, true));
  rig.Run([](FakeReader& r) { return r.SendFile(1, 100 * kMiB, 1); });
  EXPECT_EQ(rig.writer.bytes, 100 * kMiB);
  EXPECT_GE(rig.writer.batches, 12);
  EXPECT_GE(rig.reader.handOvers, 5);
  EXPECT_EQ(rig.reader.sendsWhileWriterBusy, 0);
  EXPECT_EQ(rig.reader.sendsWithUnwrittenBatch, 0);
}

// Different disks: reading and writing overlap.
TEST(PipelineThreadsTest, DifferentDisksOverlapReaderAndWriter) {
  Rig rig(Params(8 * kMiB, 4, kMiB, false));
  rig.writer.workUs = 300;
  rig.Run([](FakeReader& r) {
    for (uint64_t i = 1; i <= 4; ++i) {
      if (!r.SendFile(i, 16 * kMiB, 4)) return false;
    }
    return true;
  });
  EXPECT_EQ(rig.writer.bytes, 64 * kMiB);
  EXPECT_GT(rig.reader.sendsWhileWriterBusy, 0);
  EXPECT_EQ(rig.reader.handOvers, 0);
}

// Files and bare requests of mixed sizes around a small ring: regions wrap, data areas shrink
// at the end, read-ahead runs into its own regions, and nothing is overwritten early.
TEST(PipelineThreadsTest, WrapsAroundWithoutDamage) {
  for (bool sameDisk : {false, true}) {
    SCOPED_TRACE(sameDisk ? "one disk" : "different disks");
    PipelineParams p = Params(6 * kMiB, 3, 2 * kMiB, sameDisk);
    p.bigCluster = 8192;
    Rig rig(p);
    rig.writer.workUs = sameDisk ? 0 : 50;
    int64_t total = 0;
    rig.Run([&total](FakeReader& r) {
      std::mt19937 rng(12345);
      for (uint64_t i = 1; i <= 80; ++i) {
        int64_t size = static_cast<int64_t>(rng() % (9 * kMiB));
        if (i % 7 == 0) size = 0;
        total += size;
        if (!r.SendFile(i, size, 1 + i % 3)) return false;
        if (i % 5 == 0 && !r.SendBare(REQ_DIR_END)) return false;
      }
      return true;
    });
    EXPECT_EQ(rig.writer.bytes, total);
    EXPECT_GE(rig.writer.wraps, 3);
    EXPECT_GE(rig.reader.shrunk, 1);
    if (sameDisk) {
      EXPECT_EQ(rig.reader.sendsWhileWriterBusy, 0);
      EXPECT_EQ(rig.reader.sendsWithUnwrittenBatch, 0);
    }
  }
}

// Different disks with a ring larger than the hot span: a writer that falls behind holds the
// reader back at the hot span instead of letting the backlog spread over the whole ring
// (every page of which would stay resident); files of mixed sizes go back to the base and
// wait there without damage.
TEST(PipelineThreadsTest, BacklogStaysWithinTheHotSpan) {
  PipelineParams p = Params(64 * kMiB, 2, 2 * kMiB, false);
  Rig rig(p);
  rig.writer.workUs = 20;
  rig.writer.holdFirstUntilAsleep = test::ThisThreadTid();
  int64_t total = 0;
  rig.Run([&total](FakeReader& r) {
    std::mt19937 rng(4321);
    for (uint64_t i = 1; i <= 400; ++i) {
      int64_t size = static_cast<int64_t>(rng() % (i % 10 == 0 ? 6 * kMiB : 96 * kKiB));
      total += size;
      if (!r.SendFile(i, size, 1 + i % 2)) return false;
      if (i % 25 == 0 && !r.SendBare(REQ_DIR_END)) return false;
    }
    return true;
  });
  EXPECT_EQ(rig.writer.bytes, total);
  EXPECT_GE(rig.writer.wraps, 3);
  WaitCondLock lock(rig.pipe.ReqCond());
  EXPECT_EQ(rig.pipe.HotSpan(), ReqPipeline::kHotSpanMin + 4 * kMiB);
  EXPECT_LT(rig.pipe.HotSpan(), rig.pipe.RingSize() / 2);
  EXPECT_LE(rig.pipe.TouchedEnd(), rig.pipe.HotSpan());
  EXPECT_EQ(rig.pipe.LiveRegions(), 0);
}

// A destination failure stops the reading of that file after at most the requests in flight;
// the next file is carried whole.
TEST(PipelineThreadsTest, CancelMarkerStopsTheFailedFile) {
  Rig rig(Params(16 * kMiB, 4, kMiB, false));
  rig.writer.failEntrySeq = 1;
  rig.writer.workUs = 200;
  rig.Run([](FakeReader& r) { return r.SendFile(1, 64 * kMiB, 4) && r.SendFile(2, 5 * kMiB, 4); });
  EXPECT_EQ(rig.reader.cancelledFiles, 1);
  EXPECT_LE(rig.writer.afterCancel, 4);
  EXPECT_LT(rig.writer.bytes, 64 * kMiB);
  EXPECT_EQ(rig.pipe.CancelMarker(), 0u);
  WaitCondLock lock(rig.pipe.ReqCond());
  EXPECT_EQ(rig.pipe.LiveRegions(), 0);
}

// With the writer stuck and the ring full, an abort frees the waiting reader and the writer
// at once.
TEST(PipelineThreadsTest, AbortEndsBothWaitingSides) {
  ControlSet set;
  ReqPipeline pipe(set.control, set.speed);
  ASSERT_TRUE(pipe.Init(Params(8 * kMiB, 1, kMiB, false)));
  FakeWriter writer(pipe, false);
  writer.stallOnFirst = true;
  FakeReader reader(pipe, writer, false);
  reader.params = Params(8 * kMiB, 1, kMiB, false);
  std::thread writerThread([&] { writer.Run(); });
  std::atomic<bool> readerDone{false};
  std::atomic<int> readerTid{0};
  std::thread readerThread([&] {
    readerTid = test::ThisThreadTid();
    WaitCondLock lock(pipe.ReqCond());
    EXPECT_FALSE(reader.SendFile(1, 64 * kMiB, 1));
    readerDone = true;
  });
  // Wait until the reader is stuck on a full ring.
  ASSERT_TRUE(test::WaitUntil([&] {
    WaitCondLock lock(pipe.ReqCond());
    return pipe.WriterQueueCount() > 4;
  }));
  ASSERT_TRUE(test::WaitUntil([&] { return test::ThreadAsleep(readerTid); }));
  EXPECT_FALSE(readerDone.load());
  set.abortFlag = 1;
  pipe.WakeAll();
  EXPECT_TRUE(test::WaitUntil([&] { return readerDone.load(); }));
  readerThread.join();
  writerThread.join();
}

// WaitForConsumeQueue returns only once the writer has released everything and is idle.
TEST(PipelineThreadsTest, WaitForConsumeQueueWaitsForTheWriter) {
  ControlSet set;
  ReqPipeline pipe(set.control, set.speed);
  ASSERT_TRUE(pipe.Init(Params(8 * kMiB, 1, kMiB, false)));
  std::atomic<bool> released{false};
  const int waiterTid = test::ThisThreadTid();
  std::thread writer([&] {
    WaitCondLock lock(pipe.ReqCond());
    ReqHeader* req = nullptr;
    while ((req = pipe.TakeWriterRequest()) == nullptr) ASSERT_TRUE(pipe.WaitStep(100));
    pipe.ReqCond().UnLock();
    // Holds the request until the other side sleeps in its wait for the writer.
    EXPECT_TRUE(test::WaitUntil([&] { return test::ThreadAsleep(waiterTid); }));
    pipe.ReqCond().Lock();
    released = true;
    EXPECT_TRUE(pipe.ReleaseRequest(req));
    pipe.SetWriterIdle(true);
    pipe.Notify();
  });
  {
    WaitCondLock lock(pipe.ReqCond());
    ASSERT_TRUE(pipe.SendRequest(REQ_MKDIR, pipe.AllocReqBuf(0, 0, 0)));
    EXPECT_TRUE(pipe.WaitForConsumeQueue());
    EXPECT_TRUE(released.load());
    EXPECT_EQ(pipe.UsedOffset(), 0u);  // nothing alive: the ring starts over at its base
  }
  writer.join();
}

}  // namespace
}  // namespace trx
