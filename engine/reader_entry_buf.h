// The reader's stat buffers (fileStatBuf, dirStatBuf, dstStatBuf): file entries packed one
// after another in a buffer that reserves its limit once and commits in 256 KiB steps, so the
// records never move while the reader points at them.
//
// Thread contract: owned by the reader thread. Open workers write into records the reader
// handed them (handles, errors), never into the buffer's bookkeeping.
#pragma once

#include <cstddef>
#include <string_view>

#include "engine/file_entry.h"
#include "foundation/page_buf.h"

namespace trx {

class EntryBuf {
 public:
  static constexpr size_t kGrowStep = 256 * 1024;

  // Reserves limit bytes (at least one step) and commits the first step. Returns false when
  // the range cannot be reserved.
  [[nodiscard]] bool Init(size_t limit);
  void Release() { buf.Release(); }

  // Appends a record of info named name, with upper as its upper-cased (case-folded) copy
  // when hasUpper. Returns nullptr when the buffer cannot grow for it (the caller reports
  // "Can't alloc memory(<buffer name>)", fatal) or when a name is longer than a record holds
  // (*tooLong is then set).
  FileEntry* Append(const EntryInfo& info, std::string_view name, std::string_view upper,
                    bool hasUpper, bool* tooLong);

  size_t Used() const { return buf.Used(); }
  // Drops every record appended after Used() was used (the buffer is a stack across levels).
  void SetUsed(size_t used) { buf.SetUsed(used); }

 private:
  // Commits so that room bytes are free behind the used part.
  bool Reserve(size_t room);

  PageBuf buf;
};

}  // namespace trx
