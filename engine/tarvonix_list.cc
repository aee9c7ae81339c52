// The engine's listing and per-file log lines: Tarvonix::ListLine and VerifyLine over the run's
// listing buffer.
#include "engine/tarvonix.h"

namespace trx {

bool Tarvonix::ListOn() const {
  return listAllocated.load(std::memory_order_relaxed) &&
         !estimating.load(std::memory_order_relaxed);
}

// Has the controller drain the listing buffer: sent, so the calling thread waits until it is
// done. Without a controller (or once its loop has ended) nothing is drained.
bool Tarvonix::SendListNotify(void* ctx) {
  auto* self = static_cast<Tarvonix*>(ctx);
  // Once the run is aborted the controller may already be ending it and joining the threads:
  // nothing waits for it then, and a line that does not fit is dropped.
  if (self->IsAborted()) return false;
  RunNotifier* notifier = self->plan.req.notifyWnd;
  if (notifier == nullptr) return false;
  return notifier->SendNotify(self->plan.req.notifyMsg, NotifyKind::ListNotify, nullptr);
}

bool Tarvonix::ListLine(std::string_view pathOrText, uint32_t kind, int64_t mtime, int64_t size,
                        const ListDigest* digest) {
  if (!ListOn()) return false;
  // The verify-information listings show only the lines meant for them.
  if ((plan.req.flags & CF_LISTING) != 0 &&
      (plan.req.verifyFlags & (VF_INFO_DISP | VF_INFO_CHECK)) != 0 && (kind & LK_VERIFYINFO) == 0) {
    return false;
  }
  return listBuf.Append(&Tarvonix::SendListNotify, this, [&](char* room) {
    return FormatListLine(room, pathOrText, kind, mtime, size, digest);
  });
}

bool Tarvonix::VerifyLine(std::string_view name, std::string_view text, uint32_t resultFlags) {
  if (!ListOn()) return false;
  return listBuf.Append(&Tarvonix::SendListNotify, this, [&](char* room) {
    return FormatVerifyLine(room, name, text, resultFlags);
  });
}

}  // namespace trx
