// The reader thread: walks every source tree depth-first, lists the matching
// destination directories, decides entry by entry what the writer must do, and
// reads the files it copies into requests of the ring.
#pragma once

#include "engine/open_queue.h"
#include "engine/run_context.h"

namespace trx {

// The reader also opens the files its open-ahead queue holds: the open workers
// call OpenQueued on their own threads.
class Reader : public FileOpener {
 public:
  explicit Reader(const RunContext& context);
  ~Reader() override;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The reader thread's body: every pass over every source, then REQ_EOF, the
  // final drain, CloseWorkThreads and the EndNotify to the controller. Returns
  // when the run has ended or was aborted (it still ends the run cleanly).
  void Run();

  // Opens one queued file for reading (an open worker's thread).
  void OpenQueued(const OpenDat& job) override;

 private:
  RunContext ctx;
};

}  // namespace trx
