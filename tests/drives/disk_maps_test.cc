/*
 * Tests ParseDriveMap and ParseRaidMap. In a drive map, commas separate groups and bars separate
 * members within a group. Members are trimmed of spaces and tabs, and members that are not
 * absolute go to ignored. Empty groups in the middle keep their place, while trailing ones are
 * dropped. Bytes are kept as given, and text past kDiskMapMaxBytes is cut, dropping the member
 * that was split. A RAID map splits at bars only.
 */
#include "drives/disk_maps.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trx {
namespace {

using Groups = std::vector<std::vector<std::string>>;

struct DriveMapCase {
  std::string name;
  std::string text;
  Groups groups;
  std::vector<std::string> ignored;
};

// Makes gtest name a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const DriveMapCase& c, std::ostream* os) { *os << c.name; }

class DriveMapParseTest : public ::testing::TestWithParam<DriveMapCase> {};

TEST_P(DriveMapParseTest, Parses) {
  const DriveMapCase& c = GetParam();
  DriveMap map = ParseDriveMap(c.text);
  EXPECT_EQ(map.groups, c.groups);
  EXPECT_EQ(map.ignored, c.ignored);
}

// The cases with raw bytes and an embedded NUL pass explicit lengths to std::string, so the bytes
// after 0x00 are kept.
INSTANTIATE_TEST_SUITE_P(
    Cases, DriveMapParseTest,
    ::testing::Values(
        DriveMapCase{"Empty", "", {}, {}}, DriveMapCase{"OnlySpaces", "  \t ", {}, {}},
        DriveMapCase{
            "TwoGroups", "/|/home,/mnt/a|/mnt/b", {{"/", "/home"}, {"/mnt/a", "/mnt/b"}}, {}},
        DriveMapCase{"SpacesAroundMembers", " /a | /b ,\t/c", {{"/a", "/b"}, {"/c"}}, {}},
        // An empty group keeps its number: /b is group 3.
        DriveMapCase{"EmptyGroupKeepsNumbering", "/a,,/b", {{"/a"}, {}, {"/b"}}, {}},
        DriveMapCase{"LeadingComma", ",/b", {{}, {"/b"}}, {}},
        DriveMapCase{"TrailingCommasDropped", "/a,,,", {{"/a"}}, {}},
        DriveMapCase{"OnlySeparators", ",|,||,", {}, {}},
        // A Windows map names letters; they mean nothing here.
        DriveMapCase{"WindowsLettersIgnored", "AB,CD", {}, {"AB", "CD"}},
        DriveMapCase{"RelativeIgnored", "/a|rel/b|C:\\x,/d", {{"/a"}, {"/d"}}, {"rel/b", "C:\\x"}},
        DriveMapCase{"RawBytesKept",
                     std::string("/m\xff\x01nt|/\xc3\xa9", 10),
                     {{std::string("/m\xff\x01nt", 6), "/\xc3\xa9"}},
                     {}},
        DriveMapCase{
            "EmbeddedNul", std::string("/a\0b|/c", 7), {{std::string("/a\0b", 4), "/c"}}, {}}),
    [](const ::testing::TestParamInfo<DriveMapCase>& info) { return info.param.name; });

TEST(DiskMapsTest, OverlongDriveMapDropsTheCutMember) {
  std::string text = "/first," + std::string(kDiskMapMaxBytes, 'x');
  // Index 7 becomes "/", so the second member is absolute and kDiskMapMaxBytes long. The whole
  // text is longer than the limit, so that member is cut and dropped rather than kept in part.
  text[7] = '/';
  DriveMap map = ParseDriveMap(text);
  EXPECT_EQ(map.groups, (Groups{{"/first"}}));

  // A member ending exactly at the limit is whole and kept.
  std::string exact = "/" + std::string(kDiskMapMaxBytes - 1, 'y') + ",/next";
  map = ParseDriveMap(exact);
  ASSERT_EQ(map.groups.size(), 1u);
  EXPECT_EQ(map.groups[0][0].size(), kDiskMapMaxBytes);

  // One member longer than the limit leaves nothing.
  EXPECT_TRUE(ParseDriveMap("/" + std::string(5000, 'z')).groups.empty());
}

TEST(DiskMapsTest, RaidMapSplitsAtBarsOnly) {
  // "/mnt/a,b" keeps its comma, "C" is ignored as not absolute, and the empty text after the last
  // bar adds nothing.
  RaidMap map = ParseRaidMap("/srv/raid| /mnt/a,b |C|");
  EXPECT_EQ(map.mountPoints, (std::vector<std::string>{"/srv/raid", "/mnt/a,b"}));
  EXPECT_EQ(map.ignored, (std::vector<std::string>{"C"}));
  EXPECT_TRUE(ParseRaidMap("").mountPoints.empty());

  // The commas do not split a RAID member, so "/" plus the commas forms one member that crosses
  // the limit and is dropped.
  std::string overlong = "/a|/" + std::string(kDiskMapMaxBytes, ',');
  EXPECT_EQ(ParseRaidMap(overlong).mountPoints, (std::vector<std::string>{"/a"}));
}

}  // namespace
}  // namespace trx
