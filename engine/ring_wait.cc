/*
 * Makes one bounded wait on a ring's condition, or holds a suspended caller at the gate instead.
 */
#include "engine/ring_wait.h"

namespace trx {

void WaitRingStep(RecordRing& ring, RunControl* control, uint32_t ms) {
  if (control != nullptr && control->IsSuspended()) {
    ring.Cond().UnLock();
    control->PassSuspendGate();
    ring.Cond().Lock();
    return;
  }
  ring.Cond().Wait(ms);
}

}  // namespace trx
