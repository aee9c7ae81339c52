// The destination digest of the verify command on two disks: the reader asks the writer (idle
// in that mode) to digest the destination file while it digests the source itself, so that
// each disk is read by its own thread and both are read at once.
//
// One job at a time (see JobExchange): Post (reader) hands it over, the writer runs it in its
// wait loop (ServeOne), Wait (reader) takes the result. A job the writer never took (it stopped, or
// the run was aborted) is withdrawn by Wait, and the reader digests the destination itself.
//
// Thread contract: Post and Wait on the reader thread; ServeOne, EnableServer and
// DisableServer on the writer's side; Pending from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/digest.h"
#include "engine/file_sys.h"
#include "engine/job_exchange.h"
#include "engine/make_digest.h"

namespace trx {

struct DstDigestJob {
  // Set by the reader; the directory stays open until Wait returned.
  const DirHandle* dir = nullptr;
  std::string name;
  int64_t size = 0;
  bool isLink = false;
  int algorithm = 0;
  DigestReadOpts opts;
  // Set by the writer.
  bool ok = false;
  DigestReadResult result;
  uint8_t digest[kDigestMaxSize] = {};
};

class DstDigestExchange : public JobExchange<DstDigestJob> {
 public:
  // Runs the posted job (with a digest object and a read queue of the serving thread's own).
  // False when none was posted.
  bool ServeOne(FileSys* fs);

 private:
  // The serving thread's.
  Digest serverDigest;
  std::unique_ptr<IoQueue> serverQueue;
};

}  // namespace trx
