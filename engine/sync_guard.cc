#include "engine/sync_guard.h"

#include <algorithm>

#include "engine/path_identity.h"
#include "foundation/path_util.h"

namespace trx {
namespace {

void AddOnce(std::vector<FileId>* ids, const FileId& id) {
  if (std::find(ids->begin(), ids->end(), id) == ids->end()) ids->push_back(id);
}

}  // namespace

void SyncGuard::Build(FileSys* fs, const std::vector<std::string>& srcList) {
  ids.clear();
  for (const std::string& given : srcList) {
    std::string path;
    if (!FullPath(given, &path)) continue;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // The entry itself (a link as the link), and what a followed link leads to.
    EntryInfo info;
    if (StatPath(fs, path, false, &info, nullptr)) AddOnce(&ids, info.id);
    if (StatPath(fs, path, true, &info, nullptr)) AddOnce(&ids, info.id);
    // Every directory above it (and it itself when it is one), as the system resolves "..".
    size_t slash = path.rfind('/');
    std::string parent = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
    for (const std::string& from : {path, parent}) {
      DirHandle dir;
      size_t openedLen = 0;
      if (!OpenNearestDir(fs, from, &dir, &openedLen, nullptr)) continue;
      std::vector<FileId> above;
      // A walk that stops part-way still protects the levels it found.
      (void)AncestorIds(fs, dir, &above, nullptr);
      for (const FileId& id : above) AddOnce(&ids, id);
    }
  }
}

bool SyncGuard::Protects(const FileId& id) const {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace trx
