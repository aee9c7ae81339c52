#include "engine/dst_digest_exchange.h"

#include <algorithm>
#include <cstring>

namespace trx {

void DstDigestExchange::EnableServer() {
  WaitCondLock guard(cond);
  serverEnabled = true;
}

void DstDigestExchange::DisableServer() {
  WaitCondLock guard(cond);
  serverEnabled = false;
  cond.Notify();
}

bool DstDigestExchange::Post(DstDigestJob* posted) {
  WaitCondLock guard(cond);
  if (!serverEnabled || state != State::kIdle) return false;
  job = posted;
  state = State::kPosted;
  pending.store(true, std::memory_order_release);
  return true;
}

bool DstDigestExchange::ServeOne(FileSys* fs) {
  DstDigestJob* taken = nullptr;
  {
    WaitCondLock guard(cond);
    if (state != State::kPosted) return false;
    state = State::kServing;
    pending.store(false, std::memory_order_release);
    taken = job;
  }
  if (serverQueue == nullptr) {
    serverQueue =
        fs->MakeIoQueue(static_cast<uint32_t>(std::clamp(taken->opts.maxInFlight, 1, 64)));
  }
  bool ready = serverDigest.Id() == taken->algorithm || serverDigest.Init(taken->algorithm);
  taken->ok = ready && MakeDigest(fs, serverQueue.get(), *taken->dir, taken->name, taken->size,
                                  taken->isLink, taken->opts, &serverDigest, &taken->result);
  if (taken->ok) std::memcpy(taken->digest, serverDigest.Output(), kDigestMaxSize);
  WaitCondLock guard(cond);
  state = State::kDone;
  cond.Notify();
  return true;
}

bool DstDigestExchange::Wait(const RunControl& control) {
  WaitCondLock guard(cond);
  for (;;) {
    if (state == State::kDone) {
      state = State::kIdle;
      job = nullptr;
      return true;
    }
    if (state == State::kPosted && (control.IsAborted() || !serverEnabled)) {
      state = State::kIdle;
      job = nullptr;
      pending.store(false, std::memory_order_release);
      return false;
    }
    cond.Wait(kWaitStepMs);
  }
}

}  // namespace trx
