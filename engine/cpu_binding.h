// Binding a thread to one logical processor.
#pragma once

namespace trx {

// Binds the calling thread to processor cpu (the system's number). false when the system
// refuses (a processor outside the allowed set, a number past the machine's); the thread then
// runs where it ran before.
bool BindThisThreadToCpu(int cpu);

}  // namespace trx
