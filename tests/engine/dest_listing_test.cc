// The destination index: exact byte matching on case-sensitive directories, simple case
// folding on case-insensitive ones (invalid bytes still exact), and many entries per bucket.
#include "engine/dest_listing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/reader_entry_buf.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tree_builder.h"

namespace trx {
namespace {

class DestIndexTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(buf.Init(8 << 20)); }

  void Build(const std::vector<std::string>& names, bool insensitive) {
    std::vector<FileEntry*> entries;
    for (const std::string& name : names) {
      EntryInfo info;
      info.kind = EntryKind::kFile;
      bool tooLong = false;
      std::string key = insensitive ? CaseFoldKey(name) : std::string();
      FileEntry* e = buf.Append(info, name, key, insensitive, &tooLong);
      ASSERT_NE(e, nullptr);
      entries.push_back(e);
    }
    index.Build(entries, insensitive);
  }
  std::string Found(const std::string& name) {
    FileEntry* e = index.Find(name);
    return e == nullptr ? "-" : std::string(e->Name());
  }

  EntryBuf buf;
  DestIndex index;
};

TEST_F(DestIndexTest, CaseSensitiveDirectoriesMatchBytes) {
  Build({"Readme", "readme", "a\xff"}, false);
  EXPECT_EQ(Found("Readme"), "Readme");
  EXPECT_EQ(Found("readme"), "readme");
  EXPECT_EQ(Found("README"), "-");
  EXPECT_EQ(Found("a\xff"), "a\xff");
}

TEST_F(DestIndexTest, CaseInsensitiveDirectoriesFoldLetters) {
  Build({"A.TXT", "\xce\xa3igma", "b\xff"}, true);  // "Σigma", and an invalid byte
  EXPECT_EQ(Found("a.txt"), "A.TXT");
  EXPECT_EQ(Found("\xcf\x83IGMA"), "\xce\xa3igma");  // "σIGMA"
  EXPECT_EQ(Found("B\xff"), "b\xff");
  EXPECT_EQ(Found("b\xfe"), "-");
}

TEST_F(DestIndexTest, ManyEntriesShareBuckets) {
  std::vector<std::string> names;
  for (int i = 0; i < 5000; ++i) names.push_back("n" + std::to_string(i));
  Build(names, false);
  for (int i = 0; i < 5000; i += 499) EXPECT_EQ(Found("n" + std::to_string(i)), names[i]);
  EXPECT_EQ(Found("n5000"), "-");
}

}  // namespace
}  // namespace trx

namespace trx {
namespace {

TEST(DestListExchangeTest, WriterRunsWhatTheReaderPosts) {
  test::TempDir tmp;
  ASSERT_TRUE(test::MakeTestDir(tmp.Sub("d")));
  ASSERT_TRUE(test::WriteTestFile(tmp.Sub("d/x"), "x"));
  DirHandle parent;
  ASSERT_TRUE(FileSys::Default()->OpenDir(DirHandle::Cwd(), tmp.Path(), false, &parent, nullptr));
  std::atomic<int32_t> abortFlag{0};
  std::atomic<int32_t> waitLv{0};
  std::atomic<bool> lowIo{false};
  RunControl control(abortFlag, waitLv, lowIo);
  DestListExchange exchange;
  DirHandle opened;
  DestListJob job;
  job.parent = &parent;
  job.name = "d";
  job.opened = &opened;
  EXPECT_FALSE(exchange.Post(&job));  // nobody answers yet: the reader runs it itself

  exchange.EnableServer();
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop.load()) {
      if (!exchange.ServeOne(FileSys::Default())) std::this_thread::yield();
    }
  });
  ASSERT_TRUE(exchange.Post(&job));
  EXPECT_TRUE(exchange.Wait(control));
  EXPECT_EQ(job.result, DestListJob::Result::kListed);
  EXPECT_TRUE(opened.IsOpen());
  ASSERT_EQ(job.entries.size(), 1u);
  EXPECT_EQ(job.entries[0].name, "x");

  // A missing directory is no error: it is simply not there.
  DirHandle none;
  DestListJob missing;
  missing.parent = &parent;
  missing.name = "nope";
  missing.opened = &none;
  ASSERT_TRUE(exchange.Post(&missing));
  EXPECT_TRUE(exchange.Wait(control));
  EXPECT_EQ(missing.result, DestListJob::Result::kMissing);
  EXPECT_FALSE(none.IsOpen());
  stop.store(true);
  writer.join();

  // The writer stops answering: the job comes back untouched.
  ASSERT_TRUE(exchange.Post(&job));
  exchange.DisableServer();
  EXPECT_FALSE(exchange.Wait(control));
  EXPECT_FALSE(exchange.Pending());

  // Aborted before the writer took it: withdrawn, and nothing is run later.
  exchange.EnableServer();
  ASSERT_TRUE(exchange.Post(&job));
  EXPECT_TRUE(exchange.Pending());
  abortFlag.store(1);
  EXPECT_FALSE(exchange.Wait(control));
  EXPECT_FALSE(exchange.ServeOne(FileSys::Default()));
}

}  // namespace
}  // namespace trx
