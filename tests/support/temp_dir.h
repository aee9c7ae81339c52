// A temporary directory for one test, removed with everything in it when the object goes.
// Removal works relative to directory descriptors (trees deeper than PATH_MAX go too), never
// follows a symlink, never crosses into another mount, and makes unreadable or immutable
// entries removable first, so a failing test cannot leave its tree behind.
#pragma once

#include <string>

namespace trx::test {

class TempDir {
 public:
  // Makes a fresh directory (mode 0755) under $TMPDIR when it is absolute, else /tmp; parent
  // overrides that base (a tmpfs or loop mount, say). Path() is empty when it failed, and the
  // failure is reported to GoogleTest.
  explicit TempDir(const std::string& parent = std::string());
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The absolute path, without a trailing "/".
  const std::string& Path() const { return dirPath; }
  // Path() + "/" + rel.
  std::string Sub(const std::string& rel) const { return dirPath + "/" + rel; }

 private:
  std::string dirPath;
};

// Removes path and everything below it as TempDir does. A missing path is success. Returns
// false when something could not be removed.
bool RemoveTree(const std::string& path);

}  // namespace trx::test
