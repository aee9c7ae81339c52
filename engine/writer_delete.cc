// REQ_DELETE: on different disks the reader leaves Sync's deletions to the writer, which is
// idle on the destination disk and already holds the directory the entry lies in.
#include "engine/deleter.h"
#include "engine/file_entry.h"
#include "engine/req_header.h"
#include "engine/tarvonix.h"
#include "engine/writer.h"

namespace trx {

void Writer::DeleteEntry(ReqHeader* req) {
  const FileEntry& e = *req->Entry();
  DirLevel& level = levels.back();
  dstPath.resize(level.pathLen);
  Deleter* deleter = ctx.deleter;
  if (deleter == nullptr || plan->req.mode != CopyMode::Sync) {
    ReportAt("Illegal Request (internal error)", {}, kErrFatal | kErrNoSysText);
    return;
  }
  DelEntry entry = DelEntry::Of(e);
  const DirHandle* dir = &level.handle;
  DirHandle listed;
  SysErr err = level.missing;
  if (!dir->IsOpen() && !RealPass()) {
    // Listing opens no directories of its own; the deleter still needs this one to list
    // what it would delete.
    std::string path = dstPath;
    if (path.size() > 1) path.pop_back();
    if (fs->OpenDir(DirHandle::Cwd(), path, false, &listed, &err)) dir = &listed;
  }
  if (!dir->IsOpen()) {
    // The directory could not be opened, so nothing in it can be deleted either.
    bool isDir = entry.IsDir();
    Count(isDir ? Total::dErrDirs : Total::dErrFiles, 1);
    if (!isDir) Count(Total::dErrTrans, e.size);
    dstPath += e.Name();
    Report(isDir ? "RemoveDirectory" : "DeleteFile", 0, err);
    return;
  }
  if (entry.IsDir()) {
    // A directory the include patterns only search keeps what they do not take.
    FilterResult state = e.filterState == static_cast<int32_t>(FilterResult::kSearchInside)
                             ? FilterResult::kSearchInside
                             : FilterResult::kIncluded;
    (void)deleter->DeleteDir(*dir, dstPath, entry, state, dstFilter);
  } else {
    (void)deleter->DeleteFileEntry(*dir, dstPath, entry);
  }
}

}  // namespace trx
