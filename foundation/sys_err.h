// The error value of the platform layer: the system's own code and the portable class the
// engine tests. The engine never looks at raw codes; it decides by class and shows the code
// and the system text in its error lines.
#pragma once

#include <string>

namespace trx {

// What kind of failure a system code is. Several codes share a class (EACCES and EPERM are
// both kAccessDenied); the table lives in the platform file.
enum class ErrClass : int {
  kNone = 0,          // no error
  kAccessDenied,      // EACCES, EPERM
  kNotFound,          // ENOENT, ENOTDIR, ENODATA (a missing extended attribute)
  kAlreadyExists,     // EEXIST
  kNotEmpty,          // ENOTEMPTY; EEXIST from a directory removal
  kDiskFull,          // ENOSPC, EDQUOT
  kNoResources,       // ENOMEM, ENOBUFS, EAGAIN: the size-reduction path
  kInvalidParam,      // EINVAL (a misaligned unbuffered transfer among others)
  kPathTooLong,       // ENAMETOOLONG
  kSharingViolation,  // ETXTBSY
  kNotSupported,      // EOPNOTSUPP, ENOTTY, ENOSYS, EXDEV: the file system cannot do it
  kCancelled,         // ECANCELED: an I/O request cancelled before it finished
  kOther,             // everything else (EIO, ELOOP, EBUSY, ...)
};

// The system code (errno on POSIX) and its class. code 0 = no error.
struct SysErr {
  int code = 0;
  ErrClass cls = ErrClass::kNone;

  bool Failed() const { return code != 0; }
};

// The error value of a system code, with its class from the platform's table. Code 0 gives
// the empty value.
SysErr SysErrFromCode(int code);

// The class of a system code (kNone for 0, kOther for codes without a class of their own).
ErrClass ErrClassOf(int code);

// The system's English text for the error ("Permission denied"), as shown in error lines
// before the decimal code. "Unknown error N" for a code the system does not know; "" for 0.
// Safe from any thread.
std::string SysErrText(SysErr err);

// Stores SysErrFromCode(code) into *err when err is not null. Convenience for layer code.
inline void SetSysErr(SysErr* err, int code) {
  if (err != nullptr) *err = SysErrFromCode(code);
}

}  // namespace trx
