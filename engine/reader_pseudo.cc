// Files of pseudo file systems (proc, sysfs and the like): their size says nothing of their
// content (most of proc reports 0), so they are read through the cache to their end, and the
// copy gets what was read.
#include <algorithm>
#include <cstring>
#include <string>

#include "engine/engine_internal.h"
#include "engine/reader.h"
#include "engine/req_header.h"
#include "engine/req_pipeline.h"
#include "engine/tarvonix.h"
#include "engine/volume.h"

namespace trx {
namespace {

constexpr size_t kReadStep = 64 * 1024;
// Larger content is refused: such a file (/proc/kcore) is an image of memory, not a file.
constexpr size_t kPseudoFileMax = 64u << 20;
constexpr int kPseudoReadWaitStepMs = 250;

}  // namespace

bool Reader::OnPseudoFs(const FileEntry* e, bool followed) {
  auto known = pseudoDevs.find(e->id.dev);
  if (known != pseudoDevs.end()) return known->second;
  // Most files live on their directory's file system: asking the directory opens nothing.
  VolumeInfo vol;
  if (fs->QueryVolume(*openDir, &vol, nullptr)) {
    pseudoDevs.emplace(vol.dev, IsPseudoFsMagic(vol.fsType));
    if (vol.dev == e->id.dev) return IsPseudoFsMagic(vol.fsType);
  }
  // A file mounted over (a bind mount) is asked itself.
  OpenOpts opts;
  opts.access = OpenAccess::kRead;
  opts.followLinks = followed;
  FileHandle h;
  if (!fs->OpenFile(*openDir, e->Name(), opts, &h, nullptr) || !fs->QueryVolume(h, &vol, nullptr)) {
    return false;  // taken as ordinary; the open worker reports what is wrong with it
  }
  bool pseudo = IsPseudoFsMagic(vol.fsType);
  pseudoDevs.emplace(e->id.dev, pseudo);
  return pseudo;
}

bool Reader::ReadPseudoFile(OpenSlot& slot, int32_t cmd, bool* anySent) {
  FileEntry* e = slot.entry;
  std::string path = SrcPathOf(e->Name());
  if (!slot.handle.IsOpen()) {
    Count(Total::rErrFiles, 1);
    Report("OpenFile", path, 0, e->openError);
    return false;
  }
  std::string content;
  for (;;) {
    if (content.size() >= kPseudoFileMax) {
      Count(Total::rErrFiles, 1);
      Report("Too big file", path, kErrNoSysText, SysErr());
      return false;
    }
    size_t at = content.size();
    content.resize(at + kReadStep);
    IoSlot io;
    io.buf = content.data() + at;
    io.size = static_cast<uint32_t>(kReadStep);
    io.offset = static_cast<int64_t>(at);
    SysErr err;
    bool started = syncIo->StartRead(slot.handle, &io, &err);
    while (started && syncIo->WaitIo(&io, kPseudoReadWaitStepMs) == IoWait::kTimeout) {
      if (Aborted()) return false;
    }
    if (!started || io.err.Failed()) {
      e->size = static_cast<int64_t>(at);
      return SendReadError(e, "ReadFile", started ? io.err : err, false, false);
    }
    content.resize(at + io.done);
    if (io.done == 0) break;
  }

  const int64_t size = static_cast<int64_t>(content.size());
  e->size = size;
  e->allocated = size;
  if (size == 0) {
    *anySent = SendPlain(cmd, e);
    return *anySent;
  }
  ReqPipeline& pipe = *ctx.pipeline;
  for (int64_t off = 0; off < size;) {
    int64_t n = 0;
    {
      WaitCondLock guard(pipe.ReqCond());
      ReqHeader* req = pipe.AllocReqBuf(e->copySize, size - off, size);
      if (req == nullptr) return false;
      n = std::min<int64_t>(req->bufSize, size - off);
      std::memcpy(req->data, content.data() + off, static_cast<size_t>(n));
      req->readSize = static_cast<int32_t>(n);
      req->offset = off;
      CopyEntryToPayload(*e, req->Payload());
      if (!pipe.SendRequest(off == 0 ? cmd : REQ_DATA, req)) return false;
    }
    *anySent = true;
    Count(Total::readTrans, n);
    off += n;
    if (off < size) BetweenRequests();
  }
  return true;
}

}  // namespace trx
