/*
 * Implements EntryBuf over a PageBuf. Init reserves the limit, rounded up to whole grow steps, and
 * commits one step. Append checks name lengths, makes room, builds the record at the used end and
 * advances Used by its size. Reserve commits step by step until a largest record fits. At the
 * limit it settles for the asked room.
 */
#include "engine/reader_entry_buf.h"

#include <algorithm>

namespace trx {

bool EntryBuf::Init(size_t limit) {
  limit = std::max(limit, 2 * kGrowStep);
  // Rounds up to whole steps: a 100 KiB limit becomes 512 KiB (two steps), and 600 KiB becomes 768
  // KiB.
  limit = (limit + kGrowStep - 1) / kGrowStep * kGrowStep;
  return buf.Reserve(kGrowStep, limit);
}

bool EntryBuf::Reserve(size_t room) {
  // Keep a largest record free behind the used part, as the growth rule asks.
  size_t want = std::max(room, kFileEntryMaxSize);
  while (buf.Committed() - buf.Used() < want) {
    size_t step = std::min(kGrowStep, buf.Limit() - buf.Committed());
    if (step == 0 || !buf.Commit(step)) return buf.Committed() - buf.Used() >= room;
  }
  return true;
}

FileEntry* EntryBuf::Append(const EntryInfo& info, std::string_view name, std::string_view upper,
                            bool hasUpper, bool* tooLong) {
  *tooLong = name.size() > kEntryNameMax || (hasUpper && upper.size() > kEntryNameMax);
  if (*tooLong || buf.Base() == nullptr) return nullptr;
  size_t need = FileEntrySize(name.size(), upper.size(), hasUpper);
  if (!Reserve(need)) return nullptr;
  FileEntry* e = BuildFileEntry(info, name, upper, hasUpper, buf.UsedEnd(), need);
  if (e == nullptr) return nullptr;
  buf.AddUsed(static_cast<size_t>(e->entrySize));
  return e;
}

}  // namespace trx
