// The read test: every numbered file of every numbered directory below the test root, read with
// the reader's unbuffered asynchronous I/O into areas of the ring, as a copy would read them.
#include <algorithm>
#include <cstdio>
#include <limits>

#include "engine/byte_units.h"
#include "engine/engine_internal.h"
#include "engine/req_header.h"
#include "engine/req_pipeline.h"
#include "engine/speed_control.h"
#include "engine/tarvonix.h"
#include "engine/test_mode.h"

namespace trx {
namespace {

constexpr int kReadWaitMs = 250;
// At most this many reads of one file are in flight, whatever the settings say.
constexpr int kMaxTestReads = 64;
// Names are numbered with ints, as the write test numbers them.
constexpr int kMaxTestNumber = std::numeric_limits<int>::max();

std::string TestName(const char* stem, int n) {
  char name[32];
  std::snprintf(name, sizeof name, "%s_%d", stem, n);
  return name;
}

}  // namespace

void TestThread::RunReadTest(const TestArgs& testArgs) {
  const int depth = std::clamp(plan.req.maxOvlNum, 1, kMaxTestReads);
  // Overlapped as the reader would read this volume: a card only with CF_SDCARD_OVL.
  const bool overlapped = plan.overlapped && ((plan.req.flags & CF_SDCARD_OVL) != 0 ||
                                              (plan.srcVol.flags & VOL_CARD) == 0);
  ioQueue = fs->MakeIoQueue(overlapped ? static_cast<uint32_t>(depth) : 0);
  readSlots.assign(static_cast<size_t>(depth), IoSlot());
  DirHandle root;
  // A test root that is not there holds no test: nothing is read.
  if (!fs->OpenDir(DirHandle::Cwd(), plan.dst.path, true, &root, nullptr)) return;
  for (int32_t loop = 0; loop < testArgs.loops; ++loop) {
    // The numbering ends at its first gap: a missing directory ends the test, a missing or
    // unreadable file its directory.
    for (int n = 0; n < kMaxTestNumber && !Aborted(); ++n) {
      DirHandle dir;
      if (!fs->OpenDir(root, TestName("dname", n), false, &dir, nullptr)) break;
      for (int m = 0; m < kMaxTestNumber && !Aborted(); ++m) {
        if (!ReadTestFile(dir, TestName("fname", m), testArgs.options)) break;
        ctx.speed->SpeedWait();
      }
    }
  }
}

bool TestThread::ReadTestFile(const DirHandle& dir, std::string_view name, uint32_t options) {
  OpenOpts opts;
  opts.access = OpenAccess::kRead;
  opts.create = OpenCreate::kOpenExisting;
  opts.direct = (plan.req.flags & CF_READ_OSBUF) == 0;
  opts.sequential = true;
  EntryInfo info;
  opts.info = &info;
  FileHandle h;
  // A directory or a special file there fails the open as a missing file does.
  if (!fs->OpenFile(dir, name, opts, &h, nullptr)) return false;
  bool refused = false;
  if (ReadPass(h, info.size, options, &refused)) {
    Count(Total::writeFiles, 1);
    return true;
  }
  // A file system that takes unbuffered opens but refuses the transfers is read through the
  // cache, as the reader does.
  if (!refused || !fs->SwitchVolumeToBuffered(&h, nullptr)) return false;
  if (!ReadPass(h, info.size, options, &refused)) return false;
  Count(Total::writeFiles, 1);
  return true;
}

bool TestThread::ReadPass(FileHandle& h, int64_t size, uint32_t options, bool* refused) {
  *refused = false;
  ReqPipeline& pipe = *ctx.pipeline;
  const int64_t unit = h.IsDirect() ? std::max<int64_t>(h.OffsetAlign(), 1) : 1;
  const int64_t piece = std::max(plan.readSize / unit * unit, unit);
  // Each read slot has an area of the ring of its own, as big as a request with a read's data:
  // reads in flight never share memory, and only as much of the ring is touched as the reads
  // in flight need (as with a copy's hot span). Option 0x2 reads every piece into the first.
  const size_t memAlign = std::max<size_t>(plan.memAlign, std::max<uint32_t>(h.MemAlign(), 1));
  const size_t area = RoundUpTo(static_cast<size_t>(piece) + sizeof(ReqHeader), memAlign);
  const size_t areas = std::max<size_t>(pipe.RingSize() / area, 1);
  const bool oneArea = (options & kTestOptBufferStart) != 0;
  const size_t depth = std::min(readSlots.size(), oneArea ? readSlots.size() : areas);
  std::vector<size_t> order;  // slots in flight, oldest first
  std::vector<size_t> freeSlots;
  for (size_t i = depth; i > 0; --i) freeSlots.push_back(i - 1);
  int64_t next = 0;
  int64_t counted = 0;
  bool ok = true;
  while (ok && (next < size || !order.empty())) {
    while (ok && next < size && !freeSlots.empty()) {
      if (Aborted()) {
        ok = false;
        break;
      }
      size_t s = freeSlots.back();
      IoSlot& io = readSlots[s];
      const int64_t want = std::min(piece, size - next);
      io = IoSlot();
      io.buf = pipe.RingBase() + (oneArea ? 0 : s * area);
      io.size = static_cast<uint32_t>(RoundUpTo(want, unit));
      io.enough = static_cast<uint32_t>(want);
      io.offset = next;
      SysErr err;
      if (!ioQueue->StartRead(h, &io, &err)) {
        *refused = err.cls == ErrClass::kInvalidParam && h.IsDirect() && counted == 0;
        ok = false;
        break;
      }
      freeSlots.pop_back();
      order.push_back(s);
      next += want;
    }
    if (!ok || order.empty()) break;
    IoSlot& oldest = readSlots[order.front()];
    while (ioQueue->WaitIo(&oldest, kReadWaitMs) == IoWait::kTimeout) {
      if (Aborted()) {
        ok = false;
        break;
      }
    }
    if (!ok) break;
    const int64_t expected = std::min<int64_t>(oldest.size, size - oldest.offset);
    if (oldest.err.Failed()) {
      *refused = oldest.err.cls == ErrClass::kInvalidParam && h.IsDirect() && counted == 0;
      ok = false;
    } else if (oldest.done < expected) {
      ok = false;  // the file became shorter while it was read
    } else {
      Count(Total::readTrans, expected);
      counted += expected;
    }
    freeSlots.push_back(order.front());
    order.erase(order.begin());
  }
  if (!order.empty()) {
    // Every buffer stays the system's until its read is reaped, also after a cancel.
    ioQueue->CancelIo(h);
    for (size_t s : order) {
      while (ioQueue->WaitIo(&readSlots[s], kReadWaitMs) == IoWait::kTimeout) {
      }
    }
  }
  return ok;
}

}  // namespace trx
