// The growing layer: its queue grows the file before forwarding the file's first read.
#include "tests/support/growing_file_sys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace trx::test {

class GrowingFileSys::Queue : public IoQueueWrapper {
 public:
  Queue(std::unique_ptr<IoQueue> base, GrowingFileSys* growingFs)
      : IoQueueWrapper(std::move(base)), owner(growingFs) {}
  // Growth happens before the read is handed to the base queue, so the read already sees the
  // appended bytes or the new link count. The base's result is returned unchanged.
  bool StartRead(const FileHandle& h, IoSlot* slot, SysErr* err) override {
    owner->GrowIfTheFile(h);
    return base()->StartRead(h, slot, err);
  }

 private:
  GrowingFileSys* owner;
};

GrowingFileSys::GrowingFileSys(FileSys* base, std::string filePath, Change fileChange)
    : FileSysWrapper(base), path(std::move(filePath)), change(fileChange) {
  struct stat st {};
  // When stat fails, ino stays 0.
  if (stat(path.c_str(), &st) == 0) ino = st.st_ino;
}

std::unique_ptr<IoQueue> GrowingFileSys::MakeIoQueue(uint32_t depth) {
  return std::make_unique<Queue>(FileSysWrapper::MakeIoQueue(depth), this);
}

void GrowingFileSys::GrowIfTheFile(const FileHandle& h) {
  EntryInfo info;
  // A handle that cannot be stat'ed, or that is another file, is passed over. exchange sets grown
  // and returns its old value, so only the first matching read makes the change, even across
  // threads.
  if (!StatHandle(h, &info, nullptr) || info.id.ino != ino || grown.exchange(true)) return;
  if (change == Change::kLink) {
    (void)link(path.c_str(), (path + ".link").c_str());
    return;
  }
  // O_APPEND puts the four bytes at the current end of the file, whatever its size by then.
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return;
  (void)!write(fd, "more", 4);
  close(fd);
}

}  // namespace trx::test
