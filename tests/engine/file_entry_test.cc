/*
 * Tests BuildFileEntry, which lays out an EntryInfo as a FileEntry record in a caller's buffer.
 * The record is followed by the NUL-terminated name and, optionally, an upper-cased copy of it.
 * CopyEntryToPayload copies a record without that copy. The tests check field transfer, attribute
 * normalisation, the split between entrySize and copySize, zeroed padding, and the refusal of
 * overlong names or short buffers without writing. Records are built in 8-aligned scratch buffers,
 * matching the multiple of 8 the tests expect for entrySize.
 */
#include "engine/file_entry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/hash_bytes.h"
#include "tests/support/case_name.h"

namespace trx {
namespace {

// Each field gets a distinct value, so a swapped field, such as writeTime 222 landing in ctime, is
// caught.
EntryInfo SampleInfo() {
  EntryInfo info;
  info.name = "report.txt";
  info.kind = EntryKind::kFile;
  info.size = 123456;
  info.allocated = 126976;
  info.accessTime = 111;
  info.writeTime = 222;
  info.createTime = 333;
  info.changeTime = 444;
  info.attr = kAttrNormal;
  info.mode = 0100644;
  info.uid = 1000;
  info.gid = 100;
  info.linkCount = 2;
  info.id = FileId{0x801, 987654321};
  return info;
}

// 8-aligned scratch for records.
struct EntryBytes {
  alignas(8) unsigned char bytes[4096];
};

TEST(FileEntryTest, TakesEveryFieldFromTheListing) {
  EntryBytes buf;
  // This overload takes the name from info and stores no upper copy. UpperName therefore equals
  // the name, and nameHash covers the 10 name bytes.
  FileEntry* e = BuildFileEntry(SampleInfo(), buf.bytes, sizeof(buf.bytes));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Name(), "report.txt");
  EXPECT_EQ(e->UpperName(), "report.txt");
  EXPECT_EQ(e->ctime, 333);
  EXPECT_EQ(e->atime, 111);
  EXPECT_EQ(e->mtime, 222);
  EXPECT_EQ(e->changeTime, 444);
  EXPECT_EQ(e->size, 123456);
  EXPECT_EQ(e->allocated, 126976);
  EXPECT_EQ(e->mode, 0100644u);
  EXPECT_EQ(e->uid, 1000u);
  EXPECT_EQ(e->gid, 100u);
  EXPECT_EQ(e->linkCount, 2u);
  EXPECT_EQ(e->id, (FileId{0x801, 987654321}));
  EXPECT_EQ(e->kind, EntryKind::kFile);
  // Both handle indices start at kNoHandleIndex and entrySeq starts at 0.
  EXPECT_EQ(e->handle, kNoHandleIndex);
  EXPECT_EQ(e->dataHandle, kNoHandleIndex);
  EXPECT_EQ(e->entrySeq, 0u);
  EXPECT_EQ(e->nameHash, HashBytes32("report.txt", 10));
  EXPECT_EQ(e->entrySize % 8, 0);
  EXPECT_EQ(e->copySize, e->entrySize);
  EXPECT_EQ(static_cast<size_t>(e->entrySize), FileEntrySize(10, 0, false));
  // The name is NUL-terminated inside the record.
  EXPECT_EQ(reinterpret_cast<const char*>(e + 1)[10], '\0');
}

TEST(FileEntryTest, KeepsSpecialFileTypeAndDevice) {
  EntryInfo info = SampleInfo();
  info.kind = EntryKind::kCharDev;
  info.size = 0;
  // A character device keeps its device number in rdev and its type bits in mode.
  info.rdev = 0x0103;
  info.mode = 020666;
  EntryBytes buf;
  FileEntry* e = BuildFileEntry(info, buf.bytes, sizeof(buf.bytes));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->kind, EntryKind::kCharDev);
  EXPECT_EQ(e->rdev, 0x0103u);
  EXPECT_EQ(e->mode, 020666u);
}

// Input attributes and reparse tag, paired with the values expected after BuildFileEntry. name
// labels the generated test.
struct AttrCase {
  const char* name;
  uint32_t attr;
  uint32_t tag;
  uint32_t wantAttr;
  uint32_t wantTag;
};

class FileEntryAttrTest : public testing::TestWithParam<AttrCase> {};

TEST_P(FileEntryAttrTest, NormalisesAttributes) {
  EntryInfo info = SampleInfo();
  info.attr = GetParam().attr;
  info.reparseTag = GetParam().tag;
  EntryBytes buf;
  FileEntry* e = BuildFileEntry(info, buf.bytes, sizeof(buf.bytes));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->attr, GetParam().wantAttr);
  EXPECT_EQ(e->reparseTag, GetParam().wantTag);
}

// An empty attribute set becomes kAttrNormal, and the symlink and mount-point tags keep both the
// reparse bit and the tag. The other tag used here loses both, leaving kAttrNormal for a file and
// kAttrDirectory for a directory.
INSTANTIATE_TEST_SUITE_P(
    Cases, FileEntryAttrTest,
    testing::Values(
        AttrCase{"NoAttributeBecomesNormal", 0, 0, kAttrNormal, 0},
        AttrCase{"SymlinkStaysALink", kAttrReparse, kReparseTagSymlink, kAttrReparse,
                 kReparseTagSymlink},
        AttrCase{"MountPointDirStaysALink", kAttrReparse | kAttrDirectory, kReparseTagMountPoint,
                 kAttrReparse | kAttrDirectory, kReparseTagMountPoint},
        AttrCase{"NonSurrogateTagIsAPlainFile", kAttrReparse, 0x80000017, kAttrNormal, 0},
        AttrCase{"NonSurrogateTagIsAPlainDir", kAttrReparse | kAttrDirectory, 0x80000017,
                 kAttrDirectory, 0},
        AttrCase{"HiddenReadOnlyKept", kAttrHidden | kAttrReadOnly, 0, kAttrHidden | kAttrReadOnly,
                 0}),
    test::CaseName());

TEST(FileEntryTest, UpperCopyFollowsTheNameAndIsLeftOutOfRequests) {
  EntryBytes buf;
  // Pre-filling with 0xEE makes any byte the builder skips show up.
  std::memset(buf.bytes, 0xEE, sizeof(buf.bytes));
  FileEntry* e =
      BuildFileEntry(SampleInfo(), "Mixed.Txt", "MIXED.TXT", true, buf.bytes, sizeof(buf.bytes));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Name(), "Mixed.Txt");
  EXPECT_EQ(e->UpperName(), "MIXED.TXT");
  // With an upper copy present, the hash is taken over the upper name.
  EXPECT_EQ(e->nameHash, HashBytes32("MIXED.TXT", 9));
  EXPECT_EQ(static_cast<size_t>(e->copySize), FileEntrySize(9, 0, false));
  EXPECT_EQ(static_cast<size_t>(e->entrySize), FileEntrySize(9, 9, true));
  EXPECT_GT(e->entrySize, e->copySize);
  // Padding is zeroed: a payload never carries stale bytes.
  for (int i = static_cast<int>(sizeof(FileEntry)) + 9; i < e->entrySize; ++i) {
    if (i >= e->copySize && i < e->copySize + 9) continue;  // the upper-cased copy
    EXPECT_EQ(buf.bytes[i], 0) << "byte " << i;
  }

  alignas(8) unsigned char payload[4096];
  std::memset(payload, 0x55, sizeof(payload));
  // The payload gets copySize bytes, and its entrySize is set to copySize, so the copy stands
  // alone without the upper name.
  FileEntry* copy = CopyEntryToPayload(*e, payload);
  EXPECT_EQ(copy->Name(), "Mixed.Txt");
  EXPECT_EQ(copy->UpperName(), "Mixed.Txt");  // no upper copy travels
  EXPECT_EQ(copy->entrySize, copy->copySize);
  EXPECT_EQ(copy->size, e->size);
  EXPECT_EQ(copy->id, e->id);
  EXPECT_EQ(payload[e->copySize], 0x55);  // nothing written behind copySize
}

TEST(FileEntryTest, RefusesOverlongNamesAndShortRoomWithoutWriting) {
  EntryBytes buf;
  std::memset(buf.bytes, 0xEE, sizeof(buf.bytes));
  // One byte over kEntryNameMax is refused whatever the room.
  std::string longName(kEntryNameMax + 1, 'n');
  EXPECT_EQ(BuildFileEntry(SampleInfo(), longName, "", false, buf.bytes, sizeof(buf.bytes)),
            nullptr);
  std::string maxName(kEntryNameMax, 'n');
  size_t need = FileEntrySize(maxName.size(), 0, false);
  EXPECT_EQ(BuildFileEntry(SampleInfo(), maxName, "", false, buf.bytes, need - 1), nullptr);
  // The refusal for a buffer one byte short leaves even the first byte untouched.
  EXPECT_EQ(buf.bytes[0], 0xEE);
  FileEntry* e = BuildFileEntry(SampleInfo(), maxName, "", false, buf.bytes, need);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Name(), maxName);
  EXPECT_LE(static_cast<size_t>(e->entrySize), kFileEntryMaxSize);
  // Names are bytes: invalid UTF-8 and control bytes survive unchanged.
  std::string odd("a\xff\x01/b", 5);
  // The name is stored as raw bytes, with no validation or change.
  e = BuildFileEntry(SampleInfo(), odd, "", false, buf.bytes, sizeof(buf.bytes));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Name(), odd);
}

}  // namespace
}  // namespace trx
