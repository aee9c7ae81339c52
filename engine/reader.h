// The reader thread: walks every source tree depth-first, lists the matching
// destination directories, decides entry by entry what the writer must do, and
// reads the files it copies into requests of the ring.
#pragma once

#include "engine/run_context.h"

namespace trx {

class Reader {
 public:
  explicit Reader(const RunContext& context);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The reader thread's body: every pass over every source, then REQ_EOF, the
  // final drain, CloseWorkThreads and the EndNotify to the controller. Returns
  // when the run has ended or was aborted (it still ends the run cleanly).
  void Run();

 private:
  RunContext ctx;
};

}  // namespace trx
