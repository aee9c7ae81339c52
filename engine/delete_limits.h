// The limits a run's deletions must stay within (/max_delete, /max_delete_pct): what a counting
// walk found, and whether that passes a limit. A run that would pass one deletes nothing.
#pragma once

#include <cstdint>
#include <string>

namespace trx {

struct RunRequest;

// What a counting walk found before anything was deleted.
struct DeleteTally {
  int64_t deletions = 0;  // entries the run would delete (files, links, directories)
  int64_t entries = 0;    // destination entries the walk saw (the share's base)
};

// True when the request sets either limit (the counting walk is needed).
bool HasDeleteLimit(const RunRequest& req);

// The message of the error line that refuses the run when tally passes a limit; empty when it
// stays within them (a limit is passed only above it: /max_delete=5 lets 5 deletions through).
std::string DeleteLimitMessage(const RunRequest& req, const DeleteTally& tally);

}  // namespace trx
