/*
 * Serves one posted destination-digest job, using a digest object and read queue that belong to
 * the serving thread.
 */
#include "engine/dst_digest_exchange.h"

#include <algorithm>
#include <cstring>

namespace trx {

bool DstDigestExchange::ServeOne(FileSys* fs) {
  return JobExchange::ServeOne([this, fs](DstDigestJob* taken) {
    if (serverQueue == nullptr) {
      // The queue is built once, from the first job: a maxInFlight of 0 gives depth 1, and 100
      // gives 64.
      serverQueue =
          fs->MakeIoQueue(static_cast<uint32_t>(std::clamp(taken->opts.maxInFlight, 1, 64)));
    }
    // Init runs only when the algorithm changes; if it fails, ok stays false.
    bool ready = serverDigest.Id() == taken->algorithm || serverDigest.Init(taken->algorithm);
    taken->ok = ready && MakeDigest(fs, serverQueue.get(), *taken->dir, taken->name, taken->size,
                                    taken->isLink, taken->opts, &serverDigest, &taken->result);
    if (taken->ok) std::memcpy(taken->digest, serverDigest.Output(), kDigestMaxSize);
  });
}

}  // namespace trx
