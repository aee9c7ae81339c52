/*
 * Checks a counting walk's tally against the run's deletion limits and builds the refusal text. A
 * negative limit counts as unset.
 */
#include "engine/delete_limits.h"

#include "engine/engine.h"

namespace trx {

bool HasDeleteLimit(const RunRequest& req) { return req.maxDelete >= 0 || req.maxDeletePct >= 0; }

std::string DeleteLimitMessage(const RunRequest& req, const DeleteTally& tally) {
  std::string limit;
  // The count limit is tested first; when both are passed, only it is named.
  if (req.maxDelete >= 0 && tally.deletions > req.maxDelete) {
    limit = "max_delete=" + std::to_string(req.maxDelete);
  } else if (req.maxDeletePct >= 0 && tally.deletions > 0 &&
             // deletions / entries > pct / 100, in integers (entries stay far below 2^56).
             tally.deletions * 100 > static_cast<int64_t>(req.maxDeletePct) * tally.entries) {
    // With a 10 percent limit, 11 of 100 entries gives 1100 > 1000 and is refused, while 10 of 100
    // passes.
    limit = "max_delete_pct=" + std::to_string(req.maxDeletePct);
  }
  // An empty string means the tally stays within every set limit.
  if (limit.empty()) return {};
  return "Too many deletions, nothing deleted(" + std::to_string(tally.deletions) + " of " +
         std::to_string(tally.entries) + " entries would go, above /" + limit + ")";
}

}  // namespace trx
