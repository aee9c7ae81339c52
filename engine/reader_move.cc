// The reader's side of Move: which sources go on the move list, and when it is flushed.
#include "engine/engine_internal.h"
#include "engine/move_list.h"
#include "engine/reader.h"
#include "engine/tarvonix.h"

namespace trx {

bool Reader::AddToMoveList(const FileEntry* e, int32_t state) {
  if (ctx.moveList == nullptr || curSrc == nullptr) return !Aborted();
  // The record keeps where the walk began, so the source is found again from there.
  return ctx.moveList->MoveListAdd(SrcPathOf(e->Name()), SourceBase(*curSrc).size(), *e, state);
}

bool Reader::FlushMoveList(bool force) {
  if (ctx.moveList == nullptr) return !Aborted();
  return ctx.moveList->MoveListFlush(force);
}

}  // namespace trx
