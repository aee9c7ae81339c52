// One bounded wait on a record ring's condition, for the threads that trade records through
// rings (the digest threads, the reader's re-reads).
#pragma once

#include <cstdint>

#include "engine/record_ring.h"
#include "engine/run_control.h"
#include "foundation/thread_annotations.h"

namespace trx {

// Waits up to ms on ring's condition; a suspended run instead holds the caller at the suspend
// gate, without the ring's lock so that the other side is never blocked by it. Either way the
// caller checks its state again on return. control may be null (never suspended).
void WaitRingStep(RecordRing& ring, RunControl* control, uint32_t ms) REQUIRES(ring.Cond());

}  // namespace trx
