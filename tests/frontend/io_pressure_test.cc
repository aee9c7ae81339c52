// Reading the I/O pressure figures: the "some" total, the control group's file, and the stall
// share between two samples.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "frontend/io_pressure.h"
#include "tests/support/temp_dir.h"

namespace trx {
namespace {

// ParseSomeStallTotal takes the total= figure from the line whose first word is exactly "some",
// wherever that line stands. An empty or missing figure, a figure beyond 64 bits, or empty text
// gives false.
TEST(IoPressureTest, SomeTotalIsParsed) {
  struct Case {
    const char* text;
    bool found;
    uint64_t total;
  };
  const Case cases[] = {
      {"some avg10=0.24 avg60=0.71 avg300=3.09 total=8103148889\n"
       "full avg10=0.12 avg60=0.10 avg300=0.15 total=2904889674\n",
       true, 8103148889u},
      {"full avg10=0.00 avg60=0.00 avg300=0.00 total=7\nsome avg10=1.00 avg60=0.00 "
       "avg300=0.00 total=42",
       true, 42},
      {"some avg10=0.00 avg60=0.00 avg300=0.00 total=\n", false, 0},
      {"some avg10=0.00 avg60=0.00 avg300=0.00\n", false, 0},
      {"some avg10=0.00 total=123456789012345678901\n", false, 0},  // more than 64 bits
      {"something total=5\n", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    uint64_t total = 0;
    EXPECT_EQ(ParseSomeStallTotal(c.text, &total), c.found);
    if (c.found) {
      EXPECT_EQ(total, c.total);
    }
  }
}

// The path joins the cgroup2 mount point with the group path from the 0:: line, after the mount's
// own root is removed. With /user.slice mounted at /mnt/cg, /user.slice/u maps to /mnt/cg/u, while
// /user.slicex/u only shares the text and gets no path. The \040 escape in a mount point becomes a
// blank. The root group, no 0:: line, or no cgroup2 mount give an empty path.
TEST(IoPressureTest, ControlGroupFileIsFoundOnTheVersion2Mount) {
  const char* pureV2 = "24 30 0:22 / /sys/fs/cgroup rw,nosuid shared:9 - cgroup2 cgroup2 rw\n";
  const char* hybrid =
      "40 30 0:37 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n"
      "41 31 0:38 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
  const char* subTree = "50 40 0:22 /user.slice /mnt/cg rw - cgroup2 cgroup2 rw\n";
  const char* escaped = "24 30 0:22 / /mnt/c\\040g rw - cgroup2 none rw\n";
  struct Case {
    const char* cgroup;
    const char* mounts;
    const char* path;
  };
  const Case cases[] = {
      {"0::/user.slice/run-1.scope\n", pureV2, "/sys/fs/cgroup/user.slice/run-1.scope/io.pressure"},
      {"4:memory:/x\n0::/a/b\n", hybrid, "/sys/fs/cgroup/unified/a/b/io.pressure"},
      {"0::/user.slice/u\n", subTree, "/mnt/cg/u/io.pressure"},
      {"0::/user.slicex/u\n", subTree, ""},
      {"0::/g\n", escaped, "/mnt/c g/g/io.pressure"},
      {"0::/\n", pureV2, ""},  // the root group's figure is the system's
      {"4:memory:/x\n", hybrid, ""},
      {"0::/a\n", "40 30 0:37 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cgroup) + c.mounts);
    EXPECT_EQ(CgroupIoPressurePath(c.cgroup, c.mounts), c.path);
  }
}

// Creates or truncates the file and writes the text in one call, so each step reads only its new
// figure.
void WriteText(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
}

std::string Figure(uint64_t total) {
  return "some avg10=0.00 avg60=0.00 avg300=0.00 total=" + std::to_string(total) +
         "\nfull avg10=0.00 avg60=0.00 avg300=0.00 total=0\n";
}

TEST(IoPressureTest, MonitorGivesTheStallShareOfEachInterval) {
  test::TempDir dir;
  std::string file = dir.Sub("io");
  WriteText(file, Figure(1000000));
  IoPressureMonitor monitor;
  std::string problem;
  // Open reads the first figure, 1000000, at 10000 ms, and that becomes the base for the first
  // sample.
  ASSERT_TRUE(monitor.Open(file, 10000, &problem)) << problem;

  struct Step {
    uint64_t total;  // 0: file removed
    uint64_t atMs;
    bool known;
    int pct;
  };
  // The total counts microseconds: 1250000 - 1000000 = 250000 is 250 ms of 500 ms, so 50%. In the
  // last step, 12000 to 13000 is 1000 ms and the total rose by about 100000, about 100 ms, so 10%;
  // the failed read at 12500 did not move the base.
  const Step steps[] = {
      {1250000, 10500, true, 50},   // 250 ms stalled in 500 ms
      {1250000, 11000, true, 0},    // none
      {3250000, 11500, true, 100},  // more than the interval (several CPUs): at most 100
      {1000, 12000, true, 0},       // a total that went back starts afresh
      {1100, 12000, false, 0},      // no time passed
      {0, 12500, false, 0},         // the file is gone
      {101000, 13000, true, 10},    // compared with the last figure read
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.atMs);
    if (s.total == 0) {
      unlink(file.c_str());
    } else {
      WriteText(file, Figure(s.total));
    }
    PressureSample sample = monitor.Sample(s.atMs);
    EXPECT_EQ(sample.known, s.known);
    EXPECT_EQ(sample.stallPct, s.pct);
  }
}

// Each refusal gives the path and then the reason: the system's error text, no "some" total in the
// file, or a path that is not a pressure file, here a directory.
TEST(IoPressureTest, MonitorThatCannotReadSaysWhy) {
  test::TempDir dir;
  IoPressureMonitor monitor;
  std::string problem;
  EXPECT_FALSE(monitor.Open(dir.Sub("none"), 0, &problem));
  EXPECT_EQ(problem, dir.Sub("none") + ": No such file or directory");
  WriteText(dir.Sub("bad"), "full avg10=0.00 avg60=0.00 avg300=0.00 total=0\n");
  EXPECT_FALSE(monitor.Open(dir.Sub("bad"), 0, &problem));
  EXPECT_EQ(problem, dir.Sub("bad") + ": no \"some\" total in it");
  EXPECT_FALSE(monitor.Open(dir.Path(), 0, &problem));
  EXPECT_EQ(problem, dir.Path() + ": not a pressure file");
}

}  // namespace
}  // namespace trx
