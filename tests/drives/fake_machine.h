// A fake machine for drive-identification tests: a sysfs tree and a
// mountinfo file in a temporary directory, plus a device probe that answers
// from a table instead of the kernel.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "drives/device_probe.h"
#include "drives/disk_resolver.h"
#include "drives/drive_table.h"

namespace trx::fakes {

// Answers StatPath for registered paths only; every other path is missing
// (the resolver then asks for its parent), or failing when listed so.
class FakeProbe final : public DeviceProbe {
 public:
  void AddPath(const std::string& path, DevNum dev, uint64_t mountId) {
    knownPaths[path] = PathDevice{dev, mountId, mountId != 0};
  }
  void AddBlockNode(const std::string& node, DevNum dev) { blockNodes[node] = dev; }
  void AddFailure(const std::string& path) { failingPaths.push_back(path); }

  ProbeResult StatPath(const std::string& path, PathDevice* out) const override {
    for (const std::string& bad : failingPaths) {
      if (path == bad) return ProbeResult::kFailed;
    }
    auto found = knownPaths.find(path);
    if (found == knownPaths.end()) return ProbeResult::kMissing;
    *out = found->second;
    return ProbeResult::kOk;
  }

  bool BlockNodeDevice(const std::string& node, DevNum* out) const override {
    auto found = blockNodes.find(node);
    if (found == blockNodes.end()) return false;
    *out = found->second;
    return true;
  }

 private:
  std::map<std::string, PathDevice> knownPaths;
  std::map<std::string, DevNum> blockNodes;
  std::vector<std::string> failingPaths;
};

// Registry of the shared drive set: hands out bits 26, 27, ... per new key,
// or a fixed answer.
class FakeRegistry final : public DriveKeyRegistry {
 public:
  int RegisterDriveKey(uint64_t key) override {
    ++calls;
    if (fixedAnswer) return *fixedAnswer;
    auto found = slots.find(key);
    if (found != slots.end()) return found->second;
    int slot = DriveTable::kFirstDiskSlot + static_cast<int>(slots.size());
    if (slot >= DriveTable::kSlotCount) return -1;
    slots[key] = slot;
    return slot;
  }

  std::map<uint64_t, int> slots;
  std::optional<int> fixedAnswer;
  int calls = 0;
};

class FakeMachine {
 public:
  FakeMachine() {
    std::string pattern = std::filesystem::temp_directory_path() / "trx-drives-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) != nullptr) tempRoot = buf.data();
    std::filesystem::create_directories(sysRoot() + "/dev/block");
    std::filesystem::create_directories(sysRoot() + "/class/block");
    std::filesystem::create_directories(sysRoot() + "/devices/virtual/block");
    WriteFile(mountInfoPath(), "");
  }
  ~FakeMachine() {
    std::error_code ignored;
    if (!tempRoot.empty()) std::filesystem::remove_all(tempRoot, ignored);
  }
  FakeMachine(const FakeMachine&) = delete;
  FakeMachine& operator=(const FakeMachine&) = delete;

  std::string sysRoot() const { return tempRoot + "/sys"; }
  std::string mountInfoPath() const { return tempRoot + "/mountinfo"; }
  FakeProbe& probe() { return fakeProbe; }

  DiskSources Sources() const { return DiskSources{mountInfoPath(), sysRoot(), &fakeProbe}; }

  // A whole disk, laid out as the kernel does: the device directory, and
  // symlinks to it from class/block/<name> and dev/block/<maj:min>.
  void AddDisk(const std::string& name, DevNum dev, bool rotational = true,
               bool removable = false) {
    std::string dir = "devices/virtual/block/" + name;
    MakeDevice(dir, name, dev);
    WriteFile(sysRoot() + "/" + dir + "/queue/rotational", rotational ? "1\n" : "0\n");
    WriteFile(sysRoot() + "/" + dir + "/removable", removable ? "1\n" : "0\n");
  }

  // Gives a disk the device behind it: the bus it hangs on ("virtio", "xen",
  // "scsi", ...) and, for SCSI/ATA, the inquiry texts as the kernel pads them.
  void SetDiskDevice(const std::string& disk, const std::string& bus,
                     const std::string& vendor = "", const std::string& model = "") {
    std::string device = sysRoot() + "/devices/hw/" + disk;
    std::filesystem::create_directories(device);
    std::filesystem::create_directories(sysRoot() + "/bus/" + bus);
    std::filesystem::create_directory_symlink("../../../bus/" + bus, device + "/subsystem");
    if (!vendor.empty()) WriteFile(device + "/vendor", vendor + "\n");
    if (!model.empty()) WriteFile(device + "/model", model + "\n");
    std::filesystem::create_directory_symlink(
        "../../../hw/" + disk, sysRoot() + "/devices/virtual/block/" + disk + "/device");
  }

  void AddPartition(const std::string& disk, const std::string& name, DevNum dev) {
    std::string dir = "devices/virtual/block/" + disk + "/" + name;
    MakeDevice(dir, name, dev);
    WriteFile(sysRoot() + "/" + dir + "/partition", "1\n");
  }

  // A dm or md device on top of slaves (names of disks or partitions).
  void AddStacked(const std::string& name, DevNum dev, const std::vector<std::string>& slaves) {
    AddDisk(name, dev);
    std::string slavesDir = sysRoot() + "/devices/virtual/block/" + name + "/slaves";
    std::filesystem::create_directories(slavesDir);
    for (const std::string& slave : slaves) {
      std::filesystem::create_directory_symlink("../../../../../class/block/" + slave,
                                                slavesDir + "/" + slave);
    }
  }

  void AddLoop(const std::string& name, DevNum dev, const std::string& backingFile) {
    AddDisk(name, dev, /*rotational=*/true);
    WriteFile(sysRoot() + "/devices/virtual/block/" + name + "/loop/backing_file",
              backingFile + "\n");
  }

  // One mountinfo line; the mount point also becomes a path the probe knows.
  void AddMount(uint64_t id, DevNum dev, const std::string& mountPoint, const std::string& fsType,
                const std::string& source, bool probeKnowsIt = true) {
    std::ofstream out(mountInfoPath(), std::ios::app);
    out << id << " 1 " << dev.Text() << " / " << mountPoint << " rw,relatime shared:" << id << " - "
        << fsType << " " << source << " rw\n";
    if (probeKnowsIt) fakeProbe.AddPath(mountPoint, dev, id);
  }

  // A path inside a mount (a file or directory that exists).
  void AddPathOn(const std::string& path, DevNum dev, uint64_t mountId) {
    fakeProbe.AddPath(path, dev, mountId);
  }

  static void WriteFile(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::trunc);
    out << text;
  }

  void RemoveSysTree() { std::filesystem::remove_all(sysRoot()); }

 private:
  void MakeDevice(const std::string& dir, const std::string& name, DevNum dev) {
    std::string full = sysRoot() + "/" + dir;
    std::filesystem::create_directories(full);
    WriteFile(full + "/dev", dev.Text() + "\n");
    std::filesystem::create_directory_symlink("../../" + dir, sysRoot() + "/class/block/" + name);
    std::filesystem::create_directory_symlink("../../" + dir,
                                              sysRoot() + "/dev/block/" + dev.Text());
  }

  std::string tempRoot;
  FakeProbe fakeProbe;
};

}  // namespace trx::fakes
