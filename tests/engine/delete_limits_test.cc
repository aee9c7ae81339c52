// When a run's deletions pass a limit: above it, never at it, and never without a limit.
#include "engine/delete_limits.h"

#include <gtest/gtest.h>

#include "engine/engine.h"

namespace trx {
namespace {

TEST(DeleteLimitTest, PassedOnlyAboveTheLimit) {
  struct {
    int64_t maxDelete;
    int32_t maxDeletePct;
    int64_t deletions;
    int64_t entries;
    const char* message;  // "" = within the limits
  } cases[] = {
      {-1, -1, 1000, 1000, ""},
      {5, -1, 5, 10, ""},
      {5, -1, 6, 10,
       "Too many deletions, nothing deleted(6 of 10 entries would go, above "
       "/max_delete=5)"},
      {0, -1, 0, 10, ""},
      {0, -1, 1, 10,
       "Too many deletions, nothing deleted(1 of 10 entries would go, above "
       "/max_delete=0)"},
      {-1, 50, 5, 10, ""},
      {-1, 49, 5, 10,
       "Too many deletions, nothing deleted(5 of 10 entries would go, above "
       "/max_delete_pct=49)"},
      // One third is above 33 %, not above 34 %.
      {-1, 33, 1, 3,
       "Too many deletions, nothing deleted(1 of 3 entries would go, above "
       "/max_delete_pct=33)"},
      {-1, 34, 1, 3, ""},
      // Nothing to delete passes any share, also 0 % of an empty destination.
      {-1, 0, 0, 0, ""},
      {-1, 100, 7, 7, ""},
      // The count is named first when both are passed.
      {2, 10, 3, 3,
       "Too many deletions, nothing deleted(3 of 3 entries would go, above "
       "/max_delete=2)"},
  };
  for (const auto& c : cases) {
    RunRequest r;
    r.maxDelete = c.maxDelete;
    r.maxDeletePct = c.maxDeletePct;
    DeleteTally tally;
    tally.deletions = c.deletions;
    tally.entries = c.entries;
    EXPECT_EQ(DeleteLimitMessage(r, tally), c.message)
        << c.maxDelete << " " << c.maxDeletePct << " " << c.deletions << "/" << c.entries;
  }
}

}  // namespace
}  // namespace trx
