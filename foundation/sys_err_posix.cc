// errno values as the engine's error classes, and their English texts.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/sys_err.h"

namespace trx {

ErrClass ErrClassOf(int code) {
  switch (code) {
    case 0: return ErrClass::kNone;
    case EACCES:
    case EPERM: return ErrClass::kAccessDenied;
    case ENOENT:
    case ENOTDIR:
    case ENODATA: return ErrClass::kNotFound;
    case EEXIST: return ErrClass::kAlreadyExists;
    case ENOTEMPTY: return ErrClass::kNotEmpty;
    case ENOSPC:
    case EDQUOT: return ErrClass::kDiskFull;
    case ENOMEM:
    case ENOBUFS:
    case EAGAIN: return ErrClass::kNoResources;
    case EINVAL: return ErrClass::kInvalidParam;
    case ENAMETOOLONG: return ErrClass::kPathTooLong;
    case ETXTBSY: return ErrClass::kSharingViolation;
    case EOPNOTSUPP:
    case ENOTTY:
    case ENOSYS:
    case EXDEV: return ErrClass::kNotSupported;
    case ECANCELED: return ErrClass::kCancelled;
    default: return ErrClass::kOther;
  }
}

SysErr SysErrFromCode(int code) { return SysErr{code, ErrClassOf(code)}; }

std::string SysErrText(SysErr err) {
  if (err.code == 0) return std::string();
  // strerrordesc_np is the untranslated text and needs no buffer, so it is safe from any
  // thread and independent of the locale.
  const char* text = strerrordesc_np(err.code);
  if (text != nullptr) return text;
  char buf[32];
  snprintf(buf, sizeof buf, "Unknown error %d", err.code);
  return buf;
}

}  // namespace trx
