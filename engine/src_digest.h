// The source-digest stage: a thread between the reader and the writer that digests the data of
// each file on its way through the ring, so that the writer (which checks the copy with it, or
// only logs it) finds the source's digest in the entry of the file's last request.
//
// Requests arrive on the pipeline's digest queue in sequence order; each is digested outside
// the request lock (the stage owns it until it passes it on) and forwarded to the writer.
// Only regular files are digested; links, special files, hard links (whose digest field holds
// the identity) and stream data are passed on untouched. A file of size 0 gets the empty digest.
//
// Thread contract: Run is the body of the one source-digest thread of a run.
#pragma once

#include <cstdint>

#include "engine/digest.h"
#include "engine/run_context.h"

namespace trx {

struct ReqHeader;

class SrcDigester {
 public:
  explicit SrcDigester(const RunContext& context);
  SrcDigester(const SrcDigester&) = delete;
  SrcDigester& operator=(const SrcDigester&) = delete;

  // Sets the run's algorithm. False after the fatal error "Can't intialize hash".
  [[nodiscard]] bool Init(int algorithm);
  // Handles the digest queue until REQ_EOF has been passed on or the run is aborted.
  void Run();

 private:
  // Digests what req carries of its file (outside the request lock). False after a fatal error.
  bool DigestRequest(ReqHeader* req);

  RunContext ctx;
  Digest digest;
  uint64_t fileSeq = 0;   // entrySeq of the file being digested; 0 before the first
  int64_t remaining = 0;  // bytes of it not yet digested
  bool finished = true;   // its digest is final (later data of the same entry is not expected)
};

}  // namespace trx
