// What happens to a destination file that failed verification, as the run's settings choose
// ("verifyRemove"): keep it and say so, stamp it with 1980-01-01, delete it, or rename it to
// name + ".tx_verify_err". A stamp or delete that fails falls back to the rename, so a bad copy
// never stays under its own name unnoticed.
//
// The action returns the error lines to report rather than reporting them, so that the thread
// that verified the file reports them through the engine's error report (message, the
// destination's displayed path, and the system error when the line carries one).
//
// Thread contract: re-entrant; fs is thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/file_sys.h"

namespace trx {

// Why a file failed (besides different digests): its source or its copy could not be read.
inline constexpr uint32_t kVerifySrcUnreadable = 0x1;
inline constexpr uint32_t kVerifyDstUnreadable = 0x2;

inline constexpr char kVerifyErrSuffix[] = ".tx_verify_err";

struct VerifyFailure {
  int algorithm = 0;                  // digest id (the run's)
  const uint8_t* expected = nullptr;  // the source's digest, DigestSize(algorithm) bytes
  const uint8_t* actual = nullptr;    // the copy's digest
  uint32_t unreadable = 0;            // kVerify*Unreadable bits; 0: the digests differ
};

// One error line: the message and the system error it carries (code 0: report it without
// system text).
struct VerifyErrorLine {
  std::string message;
  SysErr err;
};

// The first part of every line: "Verify src/dst read error ", "Verify src read error ",
// "Verify dst read error ", or "Verify Error src:<hex> dst:<hex> ".
std::string VerifyErrorBaseText(const VerifyFailure& failure);

// Acts on the file name in dir as verifyFlags say (VF_ERR_KEEP, else VF_ERR_STAMP, else
// VF_ERR_DELETE, else the rename; a failed stamp or delete goes on to the rename) and returns
// the lines to report, in order: one, or two when a failed stamp or delete was followed by the
// rename (the second line repeats the first and adds the rename's result). aclReset is the
// run's escalation for the delete.
std::vector<VerifyErrorLine> VerifyErrorAction(FileSys* fs, const DirHandle& dir,
                                               std::string_view name, uint32_t verifyFlags,
                                               uint32_t aclReset, const VerifyFailure& failure);

}  // namespace trx
