// Process-wide set-up done first at start-up, the priority classes, the calling
// thread's background mode, and the fixed process facts shown in headers.
#pragma once

#include <cstdint>

namespace trx {

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed, so no log,
// lock or data file opened later can become standard output or standard error.
// Returns false when a closed standard descriptor could not be filled.
[[nodiscard]] bool FillStandardDescriptors();

// Ignores SIGPIPE (a closed pipe on standard output never kills a run; the write
// fails instead) and SIGXFSZ (an over-large file becomes a file error, EFBIG).
void IgnoreWriteSignals();

// Raises the soft limit of open descriptors to the hard limit.
// Returns the soft limit in force afterwards (the old one when raising failed).
uint64_t RaiseOpenFileLimit();

// Keeps the memory allocator to a few arenas, so that the address space a run reserves does not
// grow with its number of threads.
void LimitMallocArenas();

// The four steps above, in that order. Returns false only when a standard
// descriptor could not be filled (the process can still run).
[[nodiscard]] bool PrepareProcess();

// The process priority classes of the setting "priority".
enum class PriorityClass { kIdle, kNormal, kHigh };

// Maps the setting "priority": 1 idle, 2 normal, 3 high, anything else normal.
PriorityClass PriorityClassFromSetting(int settingPriority);

// Changes the process priority class: CPU priority (idle nice 19, normal 0, high -5)
// and I/O priority (idle: idle class; normal: the default; high: best-effort level 0;
// lowIo forces the idle I/O class). The calling thread's background mode is ended
// first when the previous class was idle or low-I/O was on, and begun afterwards
// when the new class is idle or lowIo is on. Every thread of the process that is
// not in background mode gets the new values. Refused raises (EPERM without
// privilege) are ignored. Returns the class now in force.
// REQUIRES: called from the main thread (the one that owns the class).
PriorityClass SetPriorityClass(int settingPriority, bool lowIo);

// The class and low-I/O switch last set by SetPriorityClass (normal, off at start).
PriorityClass CurrentPriorityClass();
bool CurrentLowIo();

// Puts the calling thread into background mode: CPU nice 19 and the idle I/O
// class. Class changes leave a thread in background mode alone until it ends it.
// Returns false when the thread was already in background mode.
bool BeginThreadBackground();

// Ends the calling thread's background mode: back to the current class's values
// (raising may be refused without privilege and is then ignored).
// Returns false when the thread was not in background mode.
bool EndThreadBackground();

// True when the process runs with effective user id 0.
bool IsAdmin();

// "(x64)" on x86-64, "(arm64)" on aarch64 builds.
const char* PlatformTag();

}  // namespace trx
