// Test volumes: a temp dir, or a mount inside one that goes before the temp dir is removed.
#include "tests/support/test_volume.h"

#include <sys/stat.h>

namespace trx::test {

namespace {
constexpr uint64_t kVolumeBytes = 64ull << 20;
}  // namespace

const char* VolumeKindName(VolumeKind kind) {
  switch (kind) {
    case VolumeKind::kTemp: return "Temp";
    case VolumeKind::kTmpfs: return "Tmpfs";
    case VolumeKind::kExt4: return "Ext4";
    case VolumeKind::kExt4Sector4k: return "Ext4Sector4k";
  }
  return "?";
}

std::unique_ptr<TestVolume> TestVolume::Make(VolumeKind kind, std::string* skipWhy) {
  std::unique_ptr<TestVolume> v(new TestVolume());
  v->volumeKind = kind;
  v->holdingDir = std::make_unique<TempDir>();
  if (v->holdingDir->Path().empty()) {
    *skipWhy = "no temporary directory";
    return nullptr;
  }
  if (kind == VolumeKind::kTemp) {
    v->workDir = v->holdingDir->Path();
    return v;
  }
  if (kind == VolumeKind::kTmpfs ? !CanMount() : !CanMountLoop()) {
    *skipWhy = std::string(VolumeKindName(kind)) + " needs root and mount/loop support";
    return nullptr;
  }
  std::string mountPoint = v->holdingDir->Sub("mnt");
  mkdir(mountPoint.c_str(), 0755);
  std::string why;
  if (kind == VolumeKind::kTmpfs) {
    v->volumeMount = TestMount::Tmpfs(mountPoint, kVolumeBytes, &why);
  } else {
    unsigned sector = kind == VolumeKind::kExt4Sector4k ? 4096 : 512;
    v->volumeMount =
        TestMount::LoopExt4(v->holdingDir->Sub("image"), mountPoint, kVolumeBytes, sector, &why);
  }
  if (v->volumeMount == nullptr) {
    *skipWhy = why;
    return nullptr;
  }
  // ext4 makes lost+found; tests want an empty directory of their own.
  v->workDir = mountPoint + "/t";
  mkdir(v->workDir.c_str(), 0755);
  return v;
}

TestVolume::~TestVolume() {
  volumeMount.reset();  // unmount before the holding directory is removed
  holdingDir.reset();
}

}  // namespace trx::test
