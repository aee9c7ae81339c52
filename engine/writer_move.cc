// The writer's side of Move: each file and directory it was sent is reported to the move list
// as copied or failed, so that its source is deleted only after a good copy.
#include "engine/move_list.h"
#include "engine/writer.h"

namespace trx {

void Writer::ReportMove(uint64_t entrySeq, bool done) {
  if (ctx.moveList == nullptr) return;
  ctx.moveList->MoveListReport(entrySeq, done ? MoveList::MoveDone : MoveList::MoveFailed);
}

}  // namespace trx
