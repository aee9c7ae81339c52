/*
 * Hashes each regular file's source bytes as its requests pass the digest stage of the request
 * pipeline. Run holds the request lock except while it checks and hashes the request at the queue
 * head, then forwards that request. It returns on abort, a failed wait, any failure or REQ_EOF.
 * DigestRequest follows one file at a time by entrySeq, counting its size down across the data
 * requests and storing the final digest into the entry.
 */
#include "engine/src_digest.h"

#include "engine/file_entry.h"
#include "engine/req_header.h"
#include "engine/req_pipeline.h"
#include "engine/tarvonix.h"

namespace trx {
namespace {

constexpr uint32_t kQueueWaitMs = 100;

}  // namespace

SrcDigester::SrcDigester(const RunContext& context) : ctx(context) {}

bool SrcDigester::Init(int algorithm) {
  if (digest.Init(algorithm)) return true;
  ctx.engine->Fatal("Can't intialize hash");
  return false;
}

void SrcDigester::Run() {
  ReqPipeline& pipe = *ctx.pipeline;
  WaitCondLock lock(pipe.ReqCond());
  for (;;) {
    if (ctx.engine->IsAborted()) return;
    ReqHeader* req = pipe.DigestQueueHead();
    if (req == nullptr) {
      if (!pipe.WaitStep(kQueueWaitMs, ReqPipeline::kDigestWaiters)) return;
      continue;
    }
    // The request stays at the head of the digest queue, owned by this stage, until it is
    // forwarded: nobody else touches it meanwhile.
    pipe.ReqCond().UnLock();
    bool ok = pipe.CheckRequest(req, "Internal Error(digest)") && DigestRequest(req);
    pipe.ReqCond().Lock();
    if (!ok || !pipe.ForwardFromDigest(req)) return;
    if (req->cmd == REQ_EOF) return;
  }
}

bool SrcDigester::DigestRequest(ReqHeader* req) {
  if (req->cmd != REQ_FILE && req->cmd != REQ_FILE_EXT && req->cmd != REQ_DATA) return true;
  if (ctx.engine->estimating.load(std::memory_order_relaxed)) return true;
  FileEntry* e = req->Entry();
  const bool followLinks = (ctx.engine->plan.req.flags & CF_FOLLOW_REPARSE) != 0;
  if (e->kind != EntryKind::kFile || e->IsStream() || (e->IsReparse() && !followLinks)) {
    return true;
  }
  // A data request whose entry is not the file last started leaves the running hash and count
  // untouched.
  if (req->cmd == REQ_DATA && e->entrySeq != fileSeq) return true;  // not the file's own data
  if (req->cmd != REQ_DATA) {
    fileSeq = e->entrySeq;
    remaining = e->size;
    finished = false;
    // An empty file gets its digest at once; any later data for it is ignored because finished is
    // set.
    if (e->size == 0) {
      finished = true;
      if (digest.SetEmpty(e->digest)) return true;
      ctx.engine->Fatal("Internal Error(digest)");
      return false;
    }
    if (!digest.Reset()) {
      ctx.engine->Fatal("Internal Error(digest)");
      return false;
    }
  }
  if (finished) return true;
  bool updated = true;
  FeedReqBytes(*req,
               [&](const char* bytes, size_t n) { updated = updated && digest.Update(bytes, n); });
  remaining -= req->FileBytes();
  // A negative count means more bytes arrived than the entry's size: size 10 with 12 bytes fed
  // ends at -2 and is fatal.
  if (!updated || remaining < 0) {
    ctx.engine->Fatal("Internal Error(digest)");
    return false;
  }
  if (remaining == 0) {
    finished = true;
    if (!digest.Final(e->digest)) {
      ctx.engine->Fatal("Internal Error(digest)");
      return false;
    }
  }
  return true;
}

}  // namespace trx
