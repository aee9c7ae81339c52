// Texts of the program by number. This build carries the English texts compiled in; the language
// setting is accepted but changes nothing.
#pragma once

namespace trx {

// Numbers of the texts (the command-table rows keep their historic numbers).
enum StrId : int {
  kStrNoexistOnly = 10,  // "Diff (No overwrite)"
  kStrDiff = 11,
  kStrUpdate = 12,
  kStrForceCopy = 13,
  kStrExistDiff = 14,
  kStrExistUpdate = 15,
  kStrSync = 19,
  kStrSyncUpdate = 20,
  kStrMoveNoexist = 22,
  kStrMoveAttr = 23,
  kStrMove = 25,
  kStrDelete = 26,
  kStrTestWrite = 28,
  kStrVerify = 29,
  kStrVerifyInfoDisp = 30,
  kStrVerifyInfoCheck = 31,
  kStrSeparator = 32,
  kStrShowAllModes = 33,
  kStrCustomize = 34,
  kStrSameDir = 47,        // "Source and DestDir are identical."
  kStrParentToChild = 48,  // "Can not move parent directory to child directory"
  kStrNoBackslash = 60,
  kStrFinActNormal = 200,
  kStrFinActStandby = 201,
  kStrFinActHibernate = 202,
  kStrFinActShutdown = 203,
  kStrLogDir = 210,  // directory of the per-file logs
};

// The text of number id, or nullptr when the program has no such text. The result is static.
const char* LoadStr(int id);
// The same text (the working text is UTF-8 here).
const char* LoadStrU8(int id);
// Selects the language of the texts; 0 means the user's default. Only English exists, so this
// changes nothing; it is kept so callers need not know.
void SetLanguage(int locale);

}  // namespace trx
