// A FileSys that appends to one file the first time a read of that file is started, as a
// writer elsewhere would: the source changes while it is being copied.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "tests/support/file_sys_wrapper.h"

namespace trx::test {

class GrowingFileSys : public FileSysWrapper {
 public:
  // What happens to the file at its first read: its content grows, or it gets another name
  // (only its link count and change time move).
  enum class Change { kAppend, kLink };

  // path must exist: its inode tells the file apart from every other one read.
  GrowingFileSys(FileSys* base, std::string path, Change change = Change::kAppend);

  std::unique_ptr<IoQueue> MakeIoQueue(uint32_t depth) override;

 private:
  class Queue;

  // Appends once, when h is the file.
  void GrowIfTheFile(const FileHandle& h);

  std::string path;
  Change change;
  uint64_t ino = 0;
  std::atomic<bool> grown{false};
};

}  // namespace trx::test
