// What the engine's thread roles (reader, writer, workers) share during a run.
// The engine object owns everything here from StartRun to EndRun; the roles
// only borrow it.
#pragma once

namespace trx {

class Tarvonix;
class ReqPipeline;
class OpenQueue;
class RunThreads;
class RunControl;
class SpeedControl;
class Deleter;
class MoveList;
class DstDigester;
class SrcReReads;

struct RunContext {
  // The run's plan (paths, volumes, sizes, switches), filters, file system,
  // error report and counters. The roles are friends of the engine class.
  Tarvonix* engine = nullptr;
  ReqPipeline* pipeline = nullptr;     // the ring and its queues
  OpenQueue* openQueue = nullptr;      // files opened ahead of the reader
  RunThreads* threads = nullptr;       // the run's threads (CloseWorkThreads at the end)
  RunControl* control = nullptr;       // abort flag, suspend gate, clock
  SpeedControl* speed = nullptr;       // speed waits and waited-time bookkeeping
  Deleter* deleter = nullptr;          // Delete and Sync: deletions and the delete workers
  MoveList* moveList = nullptr;        // Move: sources waiting for their copy's result
  DstDigester* dstDigester = nullptr;  // verification: hashes and concludes the read-backs
  SrcReReads* srcReReads = nullptr;    // perfect verification: the sources read again
};

}  // namespace trx
