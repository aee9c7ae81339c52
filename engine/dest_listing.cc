#include "engine/dest_listing.h"

#include "engine/utf8_case.h"
#include "foundation/hash_bytes.h"

namespace trx {
namespace {

void AppendUtf8(char32_t c, std::string* out) {
  if (c >= kInvalidByteBase) {
    out->push_back(static_cast<char>(c - kInvalidByteBase));
  } else if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace

std::string CaseFoldKey(std::string_view name) {
  std::string key;
  key.reserve(name.size());
  for (size_t pos = 0; pos < name.size();) {
    size_t len = 1;
    char32_t c = DecodeUtf8Char(name, pos, &len);
    AppendUtf8(c >= kInvalidByteBase ? c : FoldCase(c), &key);
    pos += len;
  }
  return key;
}

std::string DestIndex::Key(std::string_view name) const {
  return caseInsensitive ? CaseFoldKey(name) : std::string(name);
}

void DestIndex::Clear() {
  dstStatIdxVec.clear();
  buckets.clear();
}

void DestIndex::Build(std::vector<FileEntry*> entries, bool insensitive) {
  caseInsensitive = insensitive;
  dstStatIdxVec = std::move(entries);
  buckets.assign(dstStatIdxVec.size() | 7, nullptr);
  for (FileEntry* e : dstStatIdxVec) {
    FileEntry*& head = buckets[e->nameHash % buckets.size()];
    e->hashNext = head;
    head = e;
  }
}

FileEntry* DestIndex::Find(std::string_view name) const {
  if (buckets.empty()) return nullptr;
  std::string key = Key(name);
  uint32_t hash = HashBytes32(key.data(), key.size());
  for (FileEntry* e = buckets[hash % buckets.size()]; e != nullptr; e = e->hashNext) {
    if (e->nameHash == hash && e->UpperName() == key) return e;
  }
  return nullptr;
}

void DestListExchange::EnableServer() {
  WaitCondLock guard(cond);
  serverEnabled = true;
}

bool DestListExchange::ServerEnabled() {
  WaitCondLock guard(cond);
  return serverEnabled;
}

bool DestListExchange::Post(const DirHandle* listDir, std::vector<EntryInfo>* listOut) {
  WaitCondLock guard(cond);
  if (!serverEnabled || state != State::kIdle) return false;
  dir = listDir;
  out = listOut;
  listed = false;
  listErr = SysErr();
  state = State::kPosted;
  cond.Notify();
  return true;
}

bool DestListExchange::ServeOne(FileSys* fs) {
  const DirHandle* job = nullptr;
  std::vector<EntryInfo>* into = nullptr;
  {
    WaitCondLock guard(cond);
    if (state != State::kPosted) return false;
    state = State::kServing;
    job = dir;
    into = out;
  }
  SysErr err;
  bool ok = fs->ListDir(*job, into, &err);
  WaitCondLock guard(cond);
  listed = ok;
  listErr = err;
  state = State::kDone;
  cond.Notify();
  return true;
}

bool DestListExchange::Wait(const RunControl& control, bool* wasListed, SysErr* err) {
  WaitCondLock guard(cond);
  for (;;) {
    if (state == State::kDone) {
      *wasListed = listed;
      if (!listed && err != nullptr) *err = listErr;
      state = State::kIdle;
      return true;
    }
    if (state == State::kPosted && control.IsAborted()) {
      state = State::kIdle;
      return false;
    }
    cond.Wait(kWaitStepMs);
  }
}

}  // namespace trx
