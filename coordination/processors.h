// The logical processors threads may be spread over: how many the machine has (at most 256,
// numbered as the system numbers them) and which of them this process may run on.
#pragma once

#include <bitset>

namespace trx {

inline constexpr int kMaxProcessors = 256;

struct ProcessorSet {
  int count = 0;                        // processors of the machine, at most kMaxProcessors
  std::bitset<kMaxProcessors> allowed;  // those this process may use
};

// The machine's processors and this process's allowed set. count 0 when it cannot be told.
ProcessorSet QueryProcessors();

}  // namespace trx
