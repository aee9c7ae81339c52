// A process-wide ring of heap texts: the home of the "temporary results" of conversions and
// formatting. Internal to the foundation.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

namespace trx {

// Holds the last N texts handed to Keep. Each call takes the next slot (an atomic counter, so
// concurrent callers never share a slot within one round) and frees what the slot held before.
// A text therefore stays valid until N further Keep calls on the same ring; a caller that holds
// one longer, while other threads keep adding, may see it freed: that is the contract of a
// temporary result, and callers copy what they keep. The texts still held at exit are left to the
// system.
template <typename Char, size_t N>
class TempRing {
 public:
  // Stores text and returns it; the ring owns it from now on.
  const Char* Keep(std::unique_ptr<Char[]> text) {
    Char* raw = text.release();
    size_t slot = counter.fetch_add(1, std::memory_order_relaxed) % N;
    Char* old = slots[slot].exchange(raw, std::memory_order_acq_rel);
    delete[] old;
    return raw;
  }

 private:
  std::atomic<size_t> counter{0};
  std::atomic<Char*> slots[N] = {};
};

}  // namespace trx
