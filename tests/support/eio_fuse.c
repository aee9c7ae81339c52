// A FUSE file system for tests: it passes every call through to a backing directory, except
// that reading a chosen file at or past a chosen offset fails with EIO, writing any file of a
// chosen name fails with EIO, and reading any file of a chosen name returns its first byte
// inverted (same size, no error: a device that hands back other bytes than were written).
// Tests mount it to see how the engine takes real I/O errors and bad data from the kernel.
//
//   trx_eio_fuse [--read-eio NAME:OFFSET] [--write-eio NAME] [--flip NAME] [--no-direct]
//                BACKING MOUNTPOINT
//
// By default every read and write reaches this process (no page cache in front) and opens
// with O_DIRECT are accepted. --no-direct makes it behave as the file systems that refuse
// O_DIRECT (the open fails with EINVAL) and keep a page cache: written data stays cached across
// opens, so a plain read-back of a fresh file sees the cache, and only a read after the cached
// pages were dropped reaches this process (and sees a flipped byte).
//
// NAME is matched against the last component of the path. The program returns once the file
// system is mounted (it goes on in the background); unmount it with "fusermount3 -u".
#define _GNU_SOURCE
#define FUSE_USE_VERSION 31

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

static int backFd = -1;
static const char* readName = NULL;
static off_t readOffset = 0;
static const char* writeName = NULL;
static const char* flipName = NULL;
static int noDirect = 0;

// The path below the backing directory ("." for the root).
static const char* Rel(const char* path) { return path[1] != '\0' ? path + 1 : "."; }

static int NameIs(const char* path, const char* name) {
  if (name == NULL) return 0;
  const char* slash = strrchr(path, '/');
  return strcmp(slash != NULL ? slash + 1 : path, name) == 0;
}

static int Result(int rc) { return rc < 0 ? -errno : 0; }

static void* EioInit(struct fuse_conn_info* conn, struct fuse_config* cfg) {
  // The kernel asks again for every lookup: the backing tree may be changed by the test.
  cfg->use_ino = 1;
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  if (noDirect) {
    // Cached pages stay valid until they are dropped on purpose, as on a local file system;
    // a changed modification time must not silently drop them.
    conn->want &= ~FUSE_CAP_AUTO_INVAL_DATA;
  }
  return NULL;
}

static int EioGetattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  if (fi != NULL) return Result(fstat((int)fi->fh, st));
  return Result(fstatat(backFd, Rel(path), st, AT_SYMLINK_NOFOLLOW));
}

static int EioReadlink(const char* path, char* buf, size_t size) {
  if (size == 0) return -EINVAL;
  ssize_t n = readlinkat(backFd, Rel(path), buf, size - 1);
  if (n < 0) return -errno;
  buf[n] = '\0';
  return 0;
}

static int EioReaddir(const char* path, void* buf, fuse_fill_dir_t filler, off_t offset,
                      struct fuse_file_info* fi, enum fuse_readdir_flags flags) {
  (void)offset;
  (void)fi;
  (void)flags;
  int fd = openat(backFd, Rel(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -errno;
  DIR* dir = fdopendir(fd);
  if (dir == NULL) {
    int err = errno;
    close(fd);
    return -err;
  }
  struct dirent* d;
  while ((d = readdir(dir)) != NULL) {
    struct stat st;
    memset(&st, 0, sizeof(st));
    st.st_ino = d->d_ino;
    st.st_mode = (mode_t)(DTTOIF(d->d_type));
    if (filler(buf, d->d_name, &st, 0, 0) != 0) break;
  }
  closedir(dir);
  return 0;
}

static int EioMknod(const char* path, mode_t mode, dev_t rdev) {
  return Result(mknodat(backFd, Rel(path), mode, rdev));
}

static int EioMkdir(const char* path, mode_t mode) {
  return Result(mkdirat(backFd, Rel(path), mode));
}

static int EioUnlink(const char* path) { return Result(unlinkat(backFd, Rel(path), 0)); }

static int EioRmdir(const char* path) { return Result(unlinkat(backFd, Rel(path), AT_REMOVEDIR)); }

static int EioSymlink(const char* target, const char* link) {
  return Result(symlinkat(target, backFd, Rel(link)));
}

static int EioRename(const char* from, const char* to, unsigned int flags) {
  return Result(renameat2(backFd, Rel(from), backFd, Rel(to), flags));
}

static int EioLink(const char* from, const char* to) {
  return Result(linkat(backFd, Rel(from), backFd, Rel(to), 0));
}

static int EioChmod(const char* path, mode_t mode, struct fuse_file_info* fi) {
  if (fi != NULL) return Result(fchmod((int)fi->fh, mode));
  return Result(fchmodat(backFd, Rel(path), mode, 0));
}

static int EioChown(const char* path, uid_t uid, gid_t gid, struct fuse_file_info* fi) {
  if (fi != NULL) return Result(fchown((int)fi->fh, uid, gid));
  return Result(fchownat(backFd, Rel(path), uid, gid, AT_SYMLINK_NOFOLLOW));
}

static int EioTruncate(const char* path, off_t size, struct fuse_file_info* fi) {
  if (fi != NULL) return Result(ftruncate((int)fi->fh, size));
  int fd = openat(backFd, Rel(path), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  int rc = Result(ftruncate(fd, size));
  close(fd);
  return rc;
}

static int EioUtimens(const char* path, const struct timespec tv[2], struct fuse_file_info* fi) {
  if (fi != NULL) return Result(futimens((int)fi->fh, tv));
  return Result(utimensat(backFd, Rel(path), tv, AT_SYMLINK_NOFOLLOW));
}

// The backing file is opened without O_DIRECT (the kernel's page cache sits in front anyway).
static int BackingFlags(int flags) { return (flags & ~(O_DIRECT | O_NOATIME)) | O_CLOEXEC; }

// How the kernel treats an opened file: without --no-direct every read reaches this process,
// so the chosen offset fails (or the byte flips) every time it is read; with it, the page cache
// is kept across opens.
static int SetUpOpen(int fd, struct fuse_file_info* fi) {
  if (fd < 0) return -errno;
  fi->fh = (uint64_t)fd;
  if (noDirect) {
    fi->keep_cache = 1;
  } else {
    fi->direct_io = 1;
  }
  return 0;
}

static int EioOpen(const char* path, struct fuse_file_info* fi) {
  if (noDirect && (fi->flags & O_DIRECT) != 0) return -EINVAL;
  return SetUpOpen(openat(backFd, Rel(path), BackingFlags(fi->flags)), fi);
}

static int EioCreate(const char* path, mode_t mode, struct fuse_file_info* fi) {
  if (noDirect && (fi->flags & O_DIRECT) != 0) return -EINVAL;
  return SetUpOpen(openat(backFd, Rel(path), BackingFlags(fi->flags) | O_CREAT, mode), fi);
}

// With --no-direct a transfer through a descriptor switched to O_DIRECT after its open (the
// kernel lets fcntl do that without asking) is refused as the open would have been.
static int RefusedDirect(const struct fuse_file_info* fi) {
  return noDirect && (fi->flags & O_DIRECT) != 0;
}

static int EioRead(const char* path, char* buf, size_t size, off_t offset,
                   struct fuse_file_info* fi) {
  if (RefusedDirect(fi)) return -EINVAL;
  if (NameIs(path, readName) && offset + (off_t)size > readOffset) return -EIO;
  ssize_t n = pread((int)fi->fh, buf, size, offset);
  if (n < 0) return -errno;
  if (n > 0 && offset == 0 && NameIs(path, flipName)) buf[0] = (char)(buf[0] ^ 0xff);
  return (int)n;
}

static int EioWrite(const char* path, const char* buf, size_t size, off_t offset,
                    struct fuse_file_info* fi) {
  if (RefusedDirect(fi)) return -EINVAL;
  if (NameIs(path, writeName)) return -EIO;
  ssize_t n = pwrite((int)fi->fh, buf, size, offset);
  return n < 0 ? -errno : (int)n;
}

static int EioStatfs(const char* path, struct statvfs* st) {
  (void)path;
  return Result(fstatvfs(backFd, st));
}

static int EioRelease(const char* path, struct fuse_file_info* fi) {
  (void)path;
  close((int)fi->fh);
  return 0;
}

static int EioFsync(const char* path, int dataOnly, struct fuse_file_info* fi) {
  (void)path;
  return Result(dataOnly ? fdatasync((int)fi->fh) : fsync((int)fi->fh));
}

static int EioFallocate(const char* path, int mode, off_t offset, off_t length,
                        struct fuse_file_info* fi) {
  (void)path;
  return Result(fallocate((int)fi->fh, mode, offset, length));
}

static const struct fuse_operations kOps = {
    .init = EioInit,
    .getattr = EioGetattr,
    .readlink = EioReadlink,
    .readdir = EioReaddir,
    .mknod = EioMknod,
    .mkdir = EioMkdir,
    .unlink = EioUnlink,
    .rmdir = EioRmdir,
    .symlink = EioSymlink,
    .rename = EioRename,
    .link = EioLink,
    .chmod = EioChmod,
    .chown = EioChown,
    .truncate = EioTruncate,
    .utimens = EioUtimens,
    .open = EioOpen,
    .create = EioCreate,
    .read = EioRead,
    .write = EioWrite,
    .statfs = EioStatfs,
    .release = EioRelease,
    .fsync = EioFsync,
    .fallocate = EioFallocate,
};

static int Usage(const char* prog) {
  fprintf(stderr,
          "usage: %s [--read-eio NAME:OFFSET] [--write-eio NAME] [--flip NAME] [--no-direct] "
          "BACKING MOUNTPOINT\n",
          prog);
  return 2;
}

int main(int argc, char** argv) {
  const char* backing = NULL;
  const char* mountPoint = NULL;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--read-eio") == 0 && i + 1 < argc) {
      char* arg = argv[++i];
      char* colon = strrchr(arg, ':');
      if (colon == NULL) return Usage(argv[0]);
      *colon = '\0';
      readName = arg;
      readOffset = (off_t)strtoll(colon + 1, NULL, 10);
    } else if (strcmp(argv[i], "--write-eio") == 0 && i + 1 < argc) {
      writeName = argv[++i];
    } else if (strcmp(argv[i], "--flip") == 0 && i + 1 < argc) {
      flipName = argv[++i];
    } else if (strcmp(argv[i], "--no-direct") == 0) {
      noDirect = 1;
    } else if (backing == NULL) {
      backing = argv[i];
    } else if (mountPoint == NULL) {
      mountPoint = argv[i];
    } else {
      return Usage(argv[0]);
    }
  }
  if (backing == NULL || mountPoint == NULL) return Usage(argv[0]);
  // Opened before the daemon changes its directory; every call works relative to it.
  backFd = open(backing, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (backFd < 0) {
    perror(backing);
    return 1;
  }
  char* fuseArgv[] = {argv[0], (char*)mountPoint, (char*)"-o", (char*)"fsname=trx_eio", NULL};
  return fuse_main(4, fuseArgv, &kOps, NULL);
}
