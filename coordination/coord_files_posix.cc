#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "coordination/coord_files.h"
#include "coordination/shared_block.h"
#include "foundation/trace.h"
#include "foundation/unique_fd.h"

namespace trx {
namespace {

constexpr const char* kBlockFileName = "TarvonixInfoMMap";

int FlockRetry(int fd, int operation) {
  int rc;
  do {
    rc = flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

void RunLockName(uint16_t number, char (&name)[32]) {
  std::snprintf(name, sizeof name, "tarvonix_%x", static_cast<unsigned>(number));
}

std::string Describe(const std::string& path, const char* what) { return path + ": " + what; }

std::string DescribeErrno(const std::string& path, const char* step, int err) {
  return path + ": " + step + " (" + strerrordesc_np(err) + " " + std::to_string(err) + ")";
}

class PosixCoordFiles : public CoordFiles {
 public:
  PosixCoordFiles(UniqueFd dir, UniqueFd block, uint8_t* mapped)
      : dirFd(std::move(dir)), blockFd(std::move(block)), base(mapped) {}
  ~PosixCoordFiles() override {
    DropRunLock(false);
    munmap(base, kSharedBlockSize);
  }

  uint8_t* Block() override { return base; }

  bool TryLockBlock() override {
    if (FlockRetry(blockFd.Get(), LOCK_EX | LOCK_NB) != 0) return false;
    // Touching a mapping past the end of its file would kill the process: a block file that
    // something shrank is grown back (its header is then no longer valid and is rewritten).
    struct stat st;
    if (fstat(blockFd.Get(), &st) != 0 || (st.st_size < static_cast<off_t>(kSharedBlockSize) &&
                                           ftruncate(blockFd.Get(), kSharedBlockSize) != 0)) {
      FlockRetry(blockFd.Get(), LOCK_UN);
      return false;
    }
    return true;
  }

  void UnlockBlock() override { FlockRetry(blockFd.Get(), LOCK_UN); }

  bool TakeRunLock(uint16_t number) override {
    DropRunLock(false);
    char name[32];
    RunLockName(number, name);
    UniqueFd fd(openat(dirFd.Get(), name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.Valid()) return false;
    struct stat st;
    if (fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) return false;
    if (FlockRetry(fd.Get(), LOCK_EX | LOCK_NB) != 0) return false;
    runLockFd = std::move(fd);
    runLockNumber = number;
    return true;
  }

  void DropRunLock(bool removeFile) override {
    if (!runLockFd.Valid()) return;
    // Removed while still locked, so no other process can take this very file meanwhile.
    if (removeFile) {
      char name[32];
      RunLockName(runLockNumber, name);
      unlinkat(dirFd.Get(), name, 0);
    }
    runLockFd.Reset();
  }

  bool RunAlive(uint16_t number) override {
    if (runLockFd.Valid() && number == runLockNumber) return true;
    char name[32];
    RunLockName(number, name);
    UniqueFd fd(openat(dirFd.Get(), name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd.Valid()) {
      // Missing: its run has gone. Anything else that cannot be opened (a planted link) cannot
      // be a run's lock either.
      if (errno != ENOENT) unlinkat(dirFd.Get(), name, 0);
      return false;
    }
    // Held (or not to be told): its owner lives.
    if (FlockRetry(fd.Get(), LOCK_EX | LOCK_NB) != 0) return true;
    unlinkat(dirFd.Get(), name, 0);
    return false;
  }

 private:
  UniqueFd dirFd;
  UniqueFd blockFd;
  uint8_t* base;
  UniqueFd runLockFd;
  uint16_t runLockNumber = 0;
};

// Opens dir without following a link at its last component, creating it 0700 when missing.
UniqueFd OpenRunDir(const std::string& dir, std::string* problem) {
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    *problem = DescribeErrno(dir, "cannot be created", errno);
    return UniqueFd();
  }
  UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.Valid()) {
    *problem = errno == ELOOP || errno == ENOTDIR
                   ? Describe(dir, "is not a directory (a symbolic link or a file)")
                   : DescribeErrno(dir, "cannot be opened", errno);
    return UniqueFd();
  }
  struct stat st;
  if (fstat(fd.Get(), &st) != 0) {
    *problem = DescribeErrno(dir, "cannot be examined", errno);
    return UniqueFd();
  }
  if (st.st_uid != geteuid()) {
    *problem = Describe(dir, "is owned by another user");
    return UniqueFd();
  }
  if ((st.st_mode & 077) != 0) {
    *problem = Describe(dir, "is open to other users (its mode must be 0700)");
    return UniqueFd();
  }
  return fd;
}

}  // namespace

std::string CoordDirPath() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') {
    std::string dir(runtime);
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir == "/" ? "/trx" : dir + "/trx";
  }
  return "/tmp/trx-" + std::to_string(geteuid());
}

std::unique_ptr<CoordFiles> OpenCoordFiles(const std::string& dir, std::string* problem) {
  UniqueFd dirFd = OpenRunDir(dir, problem);
  if (!dirFd.Valid()) return nullptr;
  const std::string blockPath = dir + "/" + kBlockFileName;
  UniqueFd blockFd(
      openat(dirFd.Get(), kBlockFileName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!blockFd.Valid()) {
    *problem = DescribeErrno(blockPath, "cannot be opened", errno);
    return nullptr;
  }
  struct stat st;
  if (fstat(blockFd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & 022) != 0) {
    *problem = Describe(blockPath, "is not a private regular file of this user");
    return nullptr;
  }
  // A new file is grown here; a shorter one is grown under the lock before each use. Growing
  // never harms a block another process uses.
  if (st.st_size < static_cast<off_t>(kSharedBlockSize) &&
      ftruncate(blockFd.Get(), kSharedBlockSize) != 0) {
    *problem = DescribeErrno(blockPath, "cannot be sized", errno);
    return nullptr;
  }
  void* mapped =
      mmap(nullptr, kSharedBlockSize, PROT_READ | PROT_WRITE, MAP_SHARED, blockFd.Get(), 0);
  if (mapped == MAP_FAILED) {
    *problem = DescribeErrno(blockPath, "cannot be mapped", errno);
    return nullptr;
  }
  Trace("coordination block %s\n", blockPath.c_str());
  return std::make_unique<PosixCoordFiles>(std::move(dirFd), std::move(blockFd),
                                           static_cast<uint8_t*>(mapped));
}

}  // namespace trx
