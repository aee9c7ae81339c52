// The run request the controller builds from the run parameters and the settings.
#include "frontend/run_request.h"

#include <gtest/gtest.h>

#include "settings/settings.h"

namespace trx {
namespace {

// The table is built once on first use and shared by every test; the index from FindCommandRow is
// used without a check, so the name must be one the table holds.
const CommandRow& Row(const char* name) {
  static const std::vector<CommandRow> table = BuildActiveTable(0, 1);
  return table[FindCommandRow(table, name)];
}

// The form is filled from default settings once, in the constructor; settings changed later reach
// BuildRunRequest directly but not the form.
struct Fixture {
  Settings settings;
  RunForm form;
  Fixture() { form.InitFromSettings(settings); }
  RunRequest Build(const char* command, bool listing = false) {
    // Only the first field of the braced argument (listing) is varied by these tests.
    return BuildRunRequest(form, settings, Row(command), {listing, true, false});
  }
};

TEST(BuildRunRequestTest, DefaultsForDiff) {
  Fixture f;
  RunRequest r = f.Build("diff");
  EXPECT_EQ(r.mode, CopyMode::Copy);
  EXPECT_EQ(r.overwrite, OverwriteRule::BySizeDate);
  EXPECT_EQ(r.errorPolicy, IgnoreErrors);
  EXPECT_EQ(r.bufSize, 512 * 1048576LL);
  EXPECT_EQ(r.maxOvlSize, 1048576);
  EXPECT_EQ(r.maxOvlNum, 8);
  EXPECT_EQ(r.nonbufMinSizeNtfs, 64 * 1024);
  EXPECT_EQ(r.fileLogFlags, 3);
  EXPECT_EQ(r.cpuAffinity, 2);
  EXPECT_EQ(r.maxRunNum, 5);
  EXPECT_EQ(r.verifyFlags, 0u);
  // Links are copied as links (reparse on by default), names compare exactly.
  uint64_t expected =
      CF_CASE_SENSE | CF_SAMEDIR_RENAME | CF_AUTOSLOW_IO | CF_FILELOG | CF_WRITE_TRUNCATE;
  // The whole word is compared, so any extra bit set by default fails the test.
  EXPECT_EQ(r.flags, expected);
}

TEST(BuildRunRequestTest, ModeDependentBits) {
  Fixture f;
  f.form.reparse = false;
  f.form.wipeDelete = true;
  f.form.estimate = true;
  // With form.reparse off, diff gets CF_FOLLOW_REPARSE, but delete and move below do not.
  EXPECT_TRUE(f.Build("diff").flags & CF_FOLLOW_REPARSE);
  EXPECT_TRUE(f.Build("diff").flags & CF_ESTIMATE);
  RunRequest del = f.Build("delete");
  EXPECT_FALSE(del.flags & CF_FOLLOW_REPARSE);
  EXPECT_FALSE(del.flags & CF_ESTIMATE);
  EXPECT_TRUE(del.flags & CF_WIPE_DEL);
  // Delete gets cpuAffinity 1, where diff gets 2.
  EXPECT_EQ(del.cpuAffinity, 1);
  f.settings.nsa_del = 1;
  // Masking both wipe bits checks that nsa_del swaps CF_WIPE_DEL for CF_WIPE_NSA rather than
  // adding it.
  EXPECT_EQ(f.Build("delete").flags & (CF_WIPE_DEL | CF_WIPE_NSA), CF_WIPE_NSA);
  RunRequest move = f.Build("move");
  EXPECT_FALSE(move.flags & CF_FOLLOW_REPARSE);
  EXPECT_TRUE(move.flags & CF_SERIAL_MOVE);
  EXPECT_TRUE(move.flags & CF_SERIAL_VERIFY_MOVE);
  EXPECT_FALSE(f.Build("sync").flags & CF_DEL_SYNC);
  f.settings.del_sync = 1;
  EXPECT_TRUE(f.Build("sync").flags & CF_DEL_SYNC);
  // del_sync changes only the sync command.
  EXPECT_FALSE(f.Build("diff").flags & CF_DEL_SYNC);
  EXPECT_TRUE(f.Build("test").flags & CF_DISK_DIFF);
}

TEST(BuildRunRequestTest, SettingsAndDefaultFlagWords) {
  Fixture f;
  f.settings.preAlloc2 = 0;
  // default_copy_flags adds bits and default_copy_unflags removes them, even bits that
  // DefaultsForDiff shows are on by default.
  f.settings.default_copy_flags = static_cast<int64_t>(CF_WRITE_OSBUF);
  f.settings.default_copy_unflags = static_cast<int64_t>(CF_CASE_SENSE | CF_AUTOSLOW_IO);
  f.form.diskMode = DiskMode::kSame;
  f.form.filter = true;
  RunRequest r = f.Build("update");
  // preAlloc2 0 sets both no-preallocation bits.
  EXPECT_TRUE(r.flags & CF_NO_PREALLOC_LOCAL);
  EXPECT_TRUE(r.flags & CF_NO_PREALLOC_REMOTE);
  EXPECT_TRUE(r.flags & CF_WRITE_OSBUF);
  EXPECT_FALSE(r.flags & CF_CASE_SENSE);
  EXPECT_FALSE(r.flags & CF_AUTOSLOW_IO);
  EXPECT_TRUE(r.flags & CF_DISK_SAME);
  EXPECT_TRUE(r.flags & CF_SKIP_EMPTY_DIR);
}

TEST(BuildRunRequestTest, ListingAndVerifyFlags) {
  Fixture f;
  RunRequest verify = f.Build("verify", true);
  EXPECT_TRUE(verify.flags & CF_LISTING);
  // A listing drops CF_FILELOG from flags, yet fileLogFlags stays 3.
  EXPECT_FALSE(verify.flags & CF_FILELOG);
  EXPECT_EQ(verify.verifyFlags, VF_VERIFY_BOTH | VF_XXH3);
  EXPECT_EQ(verify.fileLogFlags, 3);  // console mode lists into the per-file log too

  f.form.verify = true;
  f.settings.verifyMode = 0;
  f.settings.hash_mode3 = 2;
  f.settings.verifyRemove = 2;
  // With these settings the check is VF_VERIFY rather than VF_VERIFY_BOTH, hashed with SHA-256 and
  // with the error stamp added.
  EXPECT_EQ(f.Build("diff").verifyFlags, VF_VERIFY | VF_SHA256 | VF_ERR_STAMP);
  f.settings.verifyMode = 1;
  f.settings.verifyRecopySkip = 1;
  EXPECT_TRUE(f.Build("diff").verifyFlags & VF_RECOPY_SKIP);
  // force_copy never gets VF_RECOPY_SKIP, even with verifyRecopySkip set.
  EXPECT_FALSE(f.Build("force_copy").verifyFlags & VF_RECOPY_SKIP);

  // A fresh fixture, so the settings changed above do not carry over.
  Fixture g;
  g.settings.hashAdd = 1;
  g.settings.hash_mode3 = 4;  // reads as XXH3
  EXPECT_EQ(g.Build("diff").verifyFlags, VF_HASH_ONLY | VF_XXH3);
  // A verify_read listing gets VF_INFO_DISP in place of VF_HASH_ONLY.
  EXPECT_EQ(g.Build("verify_read", true).verifyFlags, VF_INFO_DISP | VF_XXH3);

  // Verify information comes with the verification only.
  Fixture h;
  h.form.verifyInfo = true;
  EXPECT_EQ(h.Build("diff").verifyFlags, 0u);
  h.form.verify = true;
  EXPECT_EQ(h.Build("diff").verifyFlags, VF_VERIFY_BOTH | VF_VERIFY_INFO | VF_XXH3);
}

TEST(BuildRunRequestTest, NumbersFromTheForm) {
  Fixture f;
  f.form.bufferMiBText = "abc";
  f.form.timeAllowMs = 1500;
  f.form.maxRunOverride = 3;
  f.form.nonstop = false;
  f.form.noConfirmStop = true;
  RunRequest r = f.Build("diff");
  EXPECT_EQ(r.bufSize, 0);  // not a number: PrepareRun refuses the buffer size
  // Scaled by 10,000 per millisecond: 1500 becomes 15,000,000.
  EXPECT_EQ(r.timeDiffGrace, 15000000);
  EXPECT_EQ(r.maxRunNum, 3);
  // With nonstop off, the policy becomes AutoStop instead of the default IgnoreErrors.
  EXPECT_EQ(r.errorPolicy, AutoStop);
}

TEST(BuildFiltersTest, PatternsAndBounds) {
  Fixture f;
  // Split at semicolons outside double quotes, then trimmed and unquoted, with empty pieces
  // dropped: *.c, a;b and *.h.
  f.form.includeText = "*.c; \"a;b\" ;;*.h";
  f.form.extendedFilter = true;
  f.form.minSizeText = "1K";
  f.form.toDateText = "";
  RunRequest r = f.Build("diff");
  RunFilterLists lists;
  std::string error;
  ASSERT_TRUE(BuildFilters(f.form, 0, &r, &lists, &error));
  EXPECT_EQ(lists.includeList, (std::vector<std::string>{"*.c", "a;b", "*.h"}));
  EXPECT_TRUE(lists.excludeList.empty());
  // "1K" reads as 1024; unset bounds stay at -1 for the maximum size and 0 for both dates.
  EXPECT_EQ(r.minSizeFilter, 1024);
  EXPECT_EQ(r.maxSizeFilter, -1);
  EXPECT_EQ(r.fromDateFilter, 0);
  EXPECT_EQ(r.toDateFilter, 0);

  f.form.maxSizeText = "1Q";
  EXPECT_FALSE(BuildFilters(f.form, 0, &r, &lists, &error));
  // rfind from position 0 checks that the error starts with this text; more may follow it.
  EXPECT_EQ(error.rfind("Illegal size format.", 0), 0u);
  f.form.maxSizeText = "";
  f.form.fromDateText = "-3X";
  EXPECT_FALSE(BuildFilters(f.form, 0, &r, &lists, &error));
  EXPECT_EQ(error.rfind("Illegal date format.", 0), 0u);
}

}  // namespace
}  // namespace trx
