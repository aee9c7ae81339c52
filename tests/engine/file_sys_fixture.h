// The fixture of the platform-layer contract tests: one test volume (temp dir, tmpfs, ext4 on a
// loop device, ext4 with 4096-byte sectors) crossed with io_uring on and off, a PosixFileSys,
// and the volume's test directory open as a DirHandle.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "engine/file_sys_posix.h"
#include "tests/support/test_volume.h"

namespace trx::test {

struct FsParam {
  VolumeKind volume;
  bool ioUring;
};

inline std::string FsParamName(const testing::TestParamInfo<FsParam>& info) {
  return std::string(VolumeKindName(info.param.volume)) + (info.param.ioUring ? "Uring" : "Sync");
}

inline void PrintTo(const FsParam& p, std::ostream* os) {
  *os << VolumeKindName(p.volume) << (p.ioUring ? "/uring" : "/sync");
}

// Every volume with io_uring on and off.
inline auto AllFsParams() {
  return testing::Values(FsParam{VolumeKind::kTemp, true}, FsParam{VolumeKind::kTemp, false},
                         FsParam{VolumeKind::kTmpfs, true}, FsParam{VolumeKind::kTmpfs, false},
                         FsParam{VolumeKind::kExt4, true}, FsParam{VolumeKind::kExt4, false},
                         FsParam{VolumeKind::kExt4Sector4k, true},
                         FsParam{VolumeKind::kExt4Sector4k, false});
}

// A buffer aligned for unbuffered transfers.
class AlignedBuf {
 public:
  explicit AlignedBuf(size_t size)
      : length(size),
        storage(static_cast<char*>(std::aligned_alloc(4096, (size + 4095) / 4096 * 4096))) {}
  ~AlignedBuf() { std::free(storage); }
  AlignedBuf(const AlignedBuf&) = delete;
  AlignedBuf& operator=(const AlignedBuf&) = delete;
  char* data() { return storage; }
  size_t size() const { return length; }

 private:
  size_t length;
  char* storage;
};

class FileSysTest : public testing::TestWithParam<FsParam> {
 protected:
  void SetUp() override {
    std::string why;
    testVolume = TestVolume::Make(GetParam().volume, &why);
    if (testVolume == nullptr) GTEST_SKIP() << why;
    posixFs = std::make_unique<PosixFileSys>(PosixFileSysOptions{!GetParam().ioUring});
    SysErr err;
    ASSERT_TRUE(posixFs->OpenDir(DirHandle::Cwd(), testVolume->Path(), false, &rootDir, &err))
        << SysErrText(err);
  }

  std::string PathOf(const std::string& rel) const { return testVolume->Path() + "/" + rel; }
  bool IsExt4() const {
    return GetParam().volume == VolumeKind::kExt4 || GetParam().volume == VolumeKind::kExt4Sector4k;
  }

  // Destroyed in reverse order: the handle, then the layer, then the volume.
  std::unique_ptr<TestVolume> testVolume;
  std::unique_ptr<PosixFileSys> posixFs;
  DirHandle rootDir;
};

// Waits for a started transfer in the bounded steps the engine uses.
inline void WaitDone(IoQueue* queue, IoSlot* slot) {
  while (queue->WaitIo(slot, 250) == IoWait::kTimeout) {
  }
}

}  // namespace trx::test
