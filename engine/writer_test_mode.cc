// What the writer does differently in test mode: with delete-on-close the files and directories
// the test made are removed as soon as they are done, so a test leaves nothing behind; with
// option 0x2 every piece is written from the start of the ring, so that no memory but that one
// area is read.
#include "engine/file_entry.h"
#include "engine/req_header.h"
#include "engine/req_pipeline.h"
#include "engine/tarvonix.h"
#include "engine/test_args.h"
#include "engine/writer.h"

namespace trx {

bool Writer::TestDeleteOnClose() const {
  const Tarvonix& engine = *ctx.engine;
  return engine.testMode.load(std::memory_order_relaxed) &&
         (engine.testOptions.load(std::memory_order_relaxed) & kTestOptDeleteOnClose) != 0;
}

bool Writer::TestWritesRingStart() const {
  const Tarvonix& engine = *ctx.engine;
  return engine.testMode.load(std::memory_order_relaxed) &&
         (engine.testOptions.load(std::memory_order_relaxed) & kTestOptBufferStart) != 0;
}

const char* Writer::TestPieceData(const ReqHeader* req) const {
  return TestWritesRingStart() ? ctx.pipeline->RingBase() : req->data;
}

bool Writer::DeleteClosedTestFile(const FileJob& job) {
  SysErr err;
  if (fs->RemoveFile(job.dir->handle, job.name, &err)) return true;
  Count(Total::dErrFiles, 1);
  Report("DeleteFile", 0, err);
  return false;
}

void Writer::DeleteTestDir(ReqHeader* req) {
  const FileEntry& e = *req->Entry();
  DirLevel& parent = levels.back();
  dstPath.resize(parent.pathLen);
  dstPath += e.Name();
  SysErr err = parent.missing;
  if (!RealPass() || (parent.handle.IsOpen() && fs->RemoveDir(parent.handle, e.Name(), &err))) {
    return;
  }
  Count(Total::dErrDirs, 1);
  Report("RemoveDirectory", 0, err);
}

}  // namespace trx
