// The JSON result: times with their offset, the text of a result, and the file written whole.
#include "frontend/json_result.h"

#include <gtest/gtest.h>

#include "foundation/file_time.h"
#include "foundation/sys_file.h"
#include "tests/support/scoped_tz.h"
#include "tests/support/temp_dir.h"

namespace trx {
namespace {

// Converts Unix seconds to a file time with the library's own epoch and tick constants.
int64_t FileTimeOfUnix(int64_t seconds) {
  return kFileTimeUnixEpoch + seconds * kFileTimeTicksPerSecond;
}

// FormatIsoTime writes local time with the zone's offset at that instant. The same instant
// 1797390245 is 03:04:05 in UTC and 04:04:05 in CET winter time, and 1781579045 in June gets
// +02:00 from summer time. The <-0330>3:30 zone shows a negative offset that includes minutes.
TEST(FormatIsoTimeTest, LocalTimeWithItsOffset) {
  struct Case {
    const char* tz;
    int64_t unixSeconds;
    const char* text;
  } cases[] = {
      {"UTC", 1797390245, "2026-12-16T03:04:05+00:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1797390245, "2026-12-16T04:04:05+01:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1781579045, "2026-06-16T05:04:05+02:00"},
      {"<-0330>3:30", 1797390245, "2026-12-15T23:34:05-03:30"},
      // Across the end of a year.
      {"EST5", 1798761599, "2026-12-31T18:59:59-05:00"},
  };
  for (const Case& c : cases) {
    ScopedTz tz(c.tz);
    EXPECT_EQ(FormatIsoTime(FileTimeOfUnix(c.unixSeconds)), c.text) << c.tz;
  }
}

// A completed run with exit status 255, one failed open and one abort entry. A source and an error
// path hold a quote, a backslash, CR, LF and a byte that is not valid UTF-8.
JsonResultInfo FailedCopy() {
  JsonResultInfo info;
  info.command = "diff";
  info.commandText = "Diff (Size/Date)";
  info.sources = {"/src/a", "/src/b\"q"};
  info.destination = "/dst/";
  info.startTime = FileTimeOfUnix(1797390245);
  info.endTime = FileTimeOfUnix(1797390247);
  info.outcome = RunOutcome::kCompleted;
  info.exitStatus = 255;
  info.stats.elapsedMs = 2000;
  info.stats.execElapsedMs = 2000;
  info.stats.total.readTrans = 20 * 1048576LL;
  info.stats.total.writeTrans = 20 * 1048576LL;
  info.stats.total.writeFiles = 1234;
  info.stats.total.writeDirs = 5;
  info.stats.total.errFiles = 1;
  ErrorLineParts e;
  e.operation = "OpenFile";
  e.path = "/src/b\"q/x\\y\r\n\xff";
  e.sysText = "Permission denied";
  e.sysCode = 13;
  info.errors.push_back(e);
  ErrorLineParts aborted;
  // An error with only an operation: path, system text and code are left unset.
  aborted.operation = " Aborted by User";
  info.errors.push_back(aborted);
  return info;
}

// The exact text is checked. Slashes are written as \/, and quotes and control characters are
// escaped. The invalid byte becomes U+FFFD. 20971520 bytes in 2000 ms gives 10.485760 MB/s in
// decimal megabytes, and 1234 files in 2 s gives 617 per second. Unset system text and code come
// out as null.
TEST(BuildJsonResultTest, WholeObject) {
  ScopedTz tz("UTC");
  EXPECT_EQ(BuildJsonResult(FailedCopy()),
            R"json({
  "command": "diff",
  "command_text": "Diff (Size\/Date)",
  "sources": [
    "\/src\/a",
    "\/src\/b\"q"
  ],
  "destination": "\/dst\/",
  "start_time": "2026-12-16T03:04:05+00:00",
  "end_time": "2026-12-16T03:04:07+00:00",
  "outcome": "completed",
  "exit_status": 255,
  "summary": {
    "read_bytes": 20971520,
    "write_bytes": 20971520,
    "files": 1234,
    "dirs": 5,
    "link_files": 0,
    "skip_bytes": 0,
    "skip_files": 0,
    "skip_dirs": 0,
    "del_bytes": 0,
    "del_files": 0,
    "del_dirs": 0,
    "verify_bytes": 0,
    "verify_files": 0,
    "error_files": 1,
    "error_dirs": 0,
    "total_time_ms": 2000,
    "trans_rate": 10.485760,
    "trans_rate_unit": "MB\/s",
    "file_rate": 617.000000
  },
  "errors": [
    {
      "operation": "OpenFile",
      "path": "\/src\/b\"q\/x\\y\r\n�",
      "system_error": "Permission denied",
      "code": 13,
      "modified": false
    },
    {
      "operation": " Aborted by User",
      "path": "",
      "system_error": null,
      "code": null,
      "modified": false
    }
  ],
  "errors_truncated": false
}
)json");
}

// A default info gives an empty sources array and a null destination, and binaryUnits switches the
// rate unit to MiB/s.
TEST(BuildJsonResultTest, RunWithoutDestinationOrErrors) {
  JsonResultInfo info;
  info.command = "delete";
  info.outcome = RunOutcome::kNotStarted;
  info.textInfo.mode = CopyMode::Delete;
  info.textInfo.binaryUnits = true;
  std::string text = BuildJsonResult(info);
  EXPECT_NE(text.find("\"sources\": [],"), std::string::npos) << text;
  EXPECT_NE(text.find("\"destination\": null,"), std::string::npos);
  EXPECT_NE(text.find("\"outcome\": \"not_started\","), std::string::npos);
  EXPECT_NE(text.find("\"trans_rate_unit\": \"MiB\\/s\","), std::string::npos);
  EXPECT_NE(text.find("\"errors\": [],"), std::string::npos);
}

// Writing twice leaves only the second text, and no temporary named after the process id remains
// next to it; a missing parent directory gives ENOENT as the result's code.
TEST(WriteJsonResultTest, ReplacesTheFileWholeAndLeavesNoTemporary) {
  test::TempDir dir;
  std::string path = dir.Sub("result.json");
  ASSERT_FALSE(WriteJsonResult(path, "{\"a\": 1}\n").Failed());
  ASSERT_FALSE(WriteJsonResult(path, "{}\n").Failed());
  std::string got;
  ASSERT_TRUE(ReadWholeFile(path, 1024, &got).Ok());
  EXPECT_EQ(got, "{}\n");
  UniqueFd fd;
  ASSERT_FALSE(OpenFile(dir.Path(), kOpenRead | kOpenDirectory, &fd).Failed());
  EXPECT_FALSE(EntryExistsAt(fd.Get(), ".result.json.tmp" + std::to_string(CurrentProcessId())));

  EXPECT_EQ(WriteJsonResult(dir.Sub("missing/result.json"), "{}").code, ENOENT);
}

// JsonPathProblem returns an empty text for a usable path, else a reason: the system's text for a
// missing directory, or its own words for a directory or a path ending in a slash.
TEST(JsonPathProblemTest, RefusesWhatCannotHoldAResult) {
  test::TempDir dir;
  EXPECT_EQ(JsonPathProblem(dir.Sub("r.json")), "");
  EXPECT_EQ(JsonPathProblem(dir.Sub("missing/r.json")), "No such file or directory");
  EXPECT_EQ(JsonPathProblem(dir.Path()), "is a directory");
  EXPECT_EQ(JsonPathProblem(dir.Path() + "/"), "not a file name");
}

}  // namespace
}  // namespace trx
