// UniqueFd: owns one file descriptor and closes it when it goes (RAII for the descriptors that
// settings and logs keep open, such as the user directory).
#pragma once

namespace trx {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : descriptor(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : descriptor(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int Get() const { return descriptor; }
  bool Valid() const { return descriptor >= 0; }
  // Closes the held descriptor (if any) and takes fd.
  void Reset(int fd = -1);
  // Gives up ownership without closing.
  int Release() {
    int released = descriptor;
    descriptor = -1;
    return released;
  }

 private:
  int descriptor = -1;
};

// Opens the directory at path for use as the base of *at calls, refusing a symbolic link at its
// last component. An invalid UniqueFd on failure (errno set).
UniqueFd OpenDirNoFollow(const char* path);
// The same for a directory entry name inside the open directory dirFd.
UniqueFd OpenDirAtNoFollow(int dirFd, const char* name);
// A second descriptor of fd (close-on-exec), invalid on failure.
UniqueFd DupFd(int fd);

}  // namespace trx
