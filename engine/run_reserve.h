// How much address space a run reserves for its growing buffers. The ring takes the buffer
// setting; everything else shares what is left of a budget of 2 x the buffer setting +
// 256 MiB, each buffer capped by its own setting. A run therefore never reserves tens of
// gigabytes that a process limit (ulimit -v) or a small machine cannot give.
//
// Thread contract: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>

namespace trx {

struct RunRequest;

struct ReserveLimits {
  size_t fileStat = 0;   // each of the reader's file-stat buffers (source and destination)
  size_t dirStat = 0;    // the reader's directory-stat buffer
  size_t delStat = 0;    // the delete walk's stack of directory listings
  size_t writerExt = 0;  // the writer's per-level extra data (security, EA, link data)
  size_t moveList = 0;   // the move list
};

// Stack of the worker threads (open and delete workers): they call no deep code.
inline constexpr size_t kWorkerThreadStack = 2u << 20;

// The limits for a run with these settings (bufSize, maxAttrSize, maxDirSize, maxMoveSize).
ReserveLimits RunReserveLimits(const RunRequest& r);

}  // namespace trx
