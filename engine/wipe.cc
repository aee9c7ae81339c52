// Wipe patterns and the overwrite of one file before its deletion.
#include "engine/wipe.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include "engine/byte_units.h"
#include "engine/engine_internal.h"
#include "engine/force_ops.h"
#include "engine/run_control.h"
#include "engine/speed_control.h"
#include "foundation/random_bytes.h"

namespace trx {
namespace {

constexpr uint32_t kWipeWaitPollMs = 250;

int64_t RoundDown(int64_t n, int64_t unit) { return unit > 0 ? n / unit * unit : n; }

// Whole 64-bit outputs in order; the last 1..7 bytes come from one more output.
void FillTwister(char* out, size_t len, std::mt19937_64& gen) {
  size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    uint64_t v = gen();
    std::memcpy(out + i, &v, 8);
  }
  if (i < len) {
    uint64_t v = gen();
    std::memcpy(out + i, &v, len - i);
  }
}

bool IsUnsetId(const FileId& id) { return id.dev == 0 && id.ino == 0; }

}  // namespace

Wiper::Wiper(FileSys* fileSys, RunControl& runControl, SpeedControl& speedControl)
    : fs(fileSys), control(runControl), speed(speedControl) {}

bool Wiper::PrepareWipeData(const WipeParams& p) {
  Release();
  params = p;
  passes3 = p.threePasses;
  int64_t block = std::max<int64_t>(p.unit, 4096);
  int64_t passes = passes3 ? 3 : 1;
  int64_t available = std::max<int64_t>(p.bufSize - block, passes * block);
  int64_t inFlight = std::max<int64_t>(p.maxOvlNum, 1) * std::max<int64_t>(p.maxOvlSize, block);
  int64_t area =
      passes3 ? std::min(inFlight, RoundDown(available / 3, block)) : std::min(inFlight, available);
  // Slices of the pattern are whole blocks, so every piece written starts aligned.
  area = std::max(RoundDown(area, block), block);
  size_t total = static_cast<size_t>(block + passes * area);
  if (!wipeBuf.Reserve(total)) return false;
  blockSize = static_cast<uint32_t>(block);
  areaSize = static_cast<uint64_t>(area);
  std::mt19937_64 gen(RandomU64());
  for (int i = 0; i < passes; ++i) {
    char* at = wipeBuf.Base() + block + i * area;
    pass[i] = at;
    if (i == 2) continue;  // the last of three passes writes zeros (committed pages are zero)
    if (p.sysRandom) {
      RandomBytes(at, static_cast<size_t>(area));
    } else {
      FillTwister(at, static_cast<size_t>(area), gen);
    }
  }
  return true;
}

void Wiper::Release() {
  ioQueue.reset();
  wipeBuf.Release();
  passes3 = false;
  blockSize = 0;
  areaSize = 0;
  pass[0] = pass[1] = pass[2] = nullptr;
}

bool Wiper::WriteRandomData(const DirHandle& dir, std::string_view name, const FileId& expect,
                            int64_t size, uint32_t aclReset, LiveTotals* totals,
                            WipeFailure* failure) {
  *failure = WipeFailure();
  if (!Prepared()) {
    failure->changed = true;
    return false;
  }
  OpenOpts opts;
  opts.access = OpenAccess::kWrite;
  opts.create = OpenCreate::kOpenExisting;
  opts.direct = !params.osBuf && size >= params.minSize;
  opts.sequential = true;
  opts.followLinks = false;
  FileHandle h;
  if (!ForceCreateFile(fs, dir, name, opts, aclReset | kForceClearAttrs, &h, &failure->err)) {
    return false;
  }
  EntryInfo info;
  if (!fs->StatHandle(h, &info, &failure->err)) return false;
  // The name must still be the file the listing saw: a file swapped in meanwhile (or a
  // special file) is never written.
  if (info.kind != EntryKind::kFile || (!IsUnsetId(expect) && !(info.id == expect))) {
    failure->changed = true;
    return false;
  }
  speed.SpeedWait();
  if (control.IsAborted()) return false;
  // Another name keeps the data: overwriting would destroy it there too.
  if (info.linkCount > 1) return true;

  // The file may have grown since it was listed: all of it is overwritten.
  int64_t dataSize = std::max(size, info.size);
  uint32_t unit = h.IsDirect() ? std::max<uint32_t>(h.OffsetAlign(), 1) : 1;
  if (h.IsDirect() && (unit > blockSize || h.MemAlign() > blockSize)) {
    // The pattern slices are aligned to whole blocks only.
    if (!fs->SwitchToBuffered(&h, &failure->err)) return false;
    unit = 1;
  }
  // A queue serves the thread that made it: the wiping thread keeps one for the run.
  std::unique_ptr<IoQueue> ownQueue;
  IoQueue* queue = nullptr;
  uint32_t depth = params.overlapped ? static_cast<uint32_t>(std::max(params.maxOvlNum, 1)) : 1;
  if (ioQueue == nullptr) {
    ioQueue = fs->MakeIoQueue(depth);
    queueOwner = std::this_thread::get_id();
  }
  if (queueOwner == std::this_thread::get_id()) {
    queue = ioQueue.get();
  } else {
    ownQueue = fs->MakeIoQueue(depth);
    queue = ownQueue.get();
  }
  int passCount = passes3 ? 3 : 1;
  for (int i = 0; i < passCount; ++i) {
    int64_t length = RoundUpTo<int64_t>(dataSize, unit);
    if (!WritePass(h, queue, pass[i], length, totals, failure)) {
      bool retryBuffered =
          failure->step != nullptr && failure->err.cls == ErrClass::kInvalidParam && h.IsDirect();
      if (!retryBuffered) return false;
      // The file system refused the unbuffered transfer after all: the pass again, cached.
      SysErr switchErr;
      if (!fs->SwitchToBuffered(&h, &switchErr)) return false;
      *failure = WipeFailure();
      unit = 1;
      length = dataSize;
      if (!WritePass(h, queue, pass[i], length, totals, failure)) return false;
    }
    // The rounding up to the unit is not part of the file.
    if (length > dataSize && totals != nullptr) totals->Add(Total::writeTrans, dataSize - length);
    if (!fs->SyncData(h, &failure->err)) return false;
  }
  if (!fs->SetSize(h, 0, &failure->err)) return false;
  return fs->CloseHandle(&h, &failure->err);
}

bool Wiper::WritePass(const FileHandle& h, IoQueue* queue, const char* pattern, int64_t length,
                      LiveTotals* totals, WipeFailure* failure) {
  int64_t block = blockSize;
  int32_t ovlNum = std::max(params.maxOvlNum, 1);
  int64_t chunk = RoundDown(std::min<int64_t>(params.maxOvlSize, areaSize / ovlNum), block);
  chunk = std::max(chunk, block);
  if (params.writeSize > 0)
    chunk = std::max(std::min(chunk, RoundDown(params.writeSize, block)), block);
  int64_t slices = std::max<int64_t>(1, std::min<int64_t>(ovlNum, areaSize / chunk));
  size_t depth = params.overlapped ? static_cast<size_t>(ovlNum) : 1;

  std::vector<IoSlot> slots(depth);
  std::vector<size_t> freeSlots;
  for (size_t i = depth; i > 0; --i) freeSlots.push_back(i - 1);
  std::deque<size_t> busy;

  auto cancelAll = [&] {
    if (busy.empty()) return;
    // Every buffer stays the system's until its completion is reaped, also after a cancel.
    queue->CancelIo(h);
    for (size_t idx : busy) {
      while (queue->WaitIo(&slots[idx], kWipeWaitPollMs) == IoWait::kTimeout) {
      }
    }
    busy.clear();
  };

  int64_t offset = 0;
  uint64_t piece = 0;
  while (offset < length || !busy.empty()) {
    if (control.IsAborted()) {
      cancelAll();
      return false;
    }
    if (offset < length && !freeSlots.empty()) {
      size_t idx = freeSlots.back();
      freeSlots.pop_back();
      IoSlot& slot = slots[idx];
      slot = IoSlot();
      int64_t n = std::min(chunk, length - offset);
      slot.buf = const_cast<char*>(pattern) + static_cast<int64_t>(piece % slices) * chunk;
      slot.size = static_cast<uint32_t>(n);
      slot.offset = offset;
      SysErr err;
      if (!queue->StartWrite(h, &slot, &err)) {
        cancelAll();
        failure->step = "WriteFileWait";
        failure->err = err;
        return false;
      }
      busy.push_back(idx);
      offset += n;
      ++piece;
      continue;
    }
    size_t idx = busy.front();
    IoSlot& slot = slots[idx];
    while (queue->WaitIo(&slot, kWipeWaitPollMs) == IoWait::kTimeout) {
      if (control.IsAborted()) {
        cancelAll();
        return false;
      }
    }
    busy.pop_front();
    freeSlots.push_back(idx);
    if (slot.err.Failed()) {
      cancelAll();
      failure->step = "WriteFileWait";
      failure->err = slot.err;
      return false;
    }
    if (slot.done < slot.size) {
      cancelAll();
      failure->step = "WriteFileWait2";
      return false;
    }
    if (totals != nullptr) totals->Add(Total::writeTrans, slot.size);
  }
  return true;
}

std::string MakeRandomName(std::string_view oldName, size_t length, std::mt19937_64& gen) {
  std::string name(length, '0');
  uint64_t bits = 0;
  int left = 0;
  for (char& c : name) {
    if (left == 0) {
      bits = gen();
      left = 10;
    }
    c = kRandomNameChars[bits & 0x3F];
    bits >>= 6;
    --left;
  }
  size_t dot = oldName.rfind('.');
  if (dot != std::string_view::npos) {
    size_t fromEnd = oldName.size() - dot;  // the "." and what follows it
    if (fromEnd <= length) name[length - fromEnd] = '.';
  }
  return name;
}

bool RenameRandom(FileSys* fs, const DirHandle& dir, std::string_view name, std::mt19937_64& gen,
                  std::string* newName, SysErr* err) {
  SysErr last;
  for (size_t length = std::max<size_t>(name.size(), 1); length <= kRandomNameMax; ++length) {
    for (int i = 0; i < kRandomNameTries; ++i) {
      std::string candidate = MakeRandomName(name, length, gen);
      // "." and ".." are never names of their own.
      if (candidate == "." || candidate == "..") continue;
      SysErr e;
      if (fs->RenameEntry(dir, name, dir, candidate, false, &e)) {
        *newName = std::move(candidate);
        return true;
      }
      if (e.cls != ErrClass::kAlreadyExists) {
        if (err != nullptr) *err = e;
        return false;
      }
      last = e;
    }
  }
  if (err != nullptr) *err = last;
  return false;
}

}  // namespace trx
