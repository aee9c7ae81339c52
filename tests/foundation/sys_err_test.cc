// The error classes the engine decides by, and the system texts of its error lines.
#include "foundation/sys_err.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "tests/support/case_name.h"

namespace trx {
namespace {

// A system code paired with the class it is expected to map to.
struct ClassCase {
  const char* name;
  int code;
  ErrClass cls;
};

class ErrClassTest : public testing::TestWithParam<ClassCase> {};

TEST_P(ErrClassTest, MapsToItsClass) {
  // SysErrFromCode keeps the raw code and adds its class. Failed is true for any nonzero code,
  // including codes such as EIO and EBUSY that map to kOther.
  SysErr err = SysErrFromCode(GetParam().code);
  EXPECT_EQ(err.code, GetParam().code);
  EXPECT_EQ(err.cls, GetParam().cls);
  EXPECT_EQ(err.Failed(), GetParam().code != 0);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, ErrClassTest,
    testing::Values(ClassCase{"None", 0, ErrClass::kNone},
                    ClassCase{"Eacces", EACCES, ErrClass::kAccessDenied},
                    ClassCase{"Eperm", EPERM, ErrClass::kAccessDenied},
                    ClassCase{"Enoent", ENOENT, ErrClass::kNotFound},
                    ClassCase{"Enotdir", ENOTDIR, ErrClass::kNotFound},
                    ClassCase{"Eexist", EEXIST, ErrClass::kAlreadyExists},
                    ClassCase{"Enotempty", ENOTEMPTY, ErrClass::kNotEmpty},
                    ClassCase{"Enospc", ENOSPC, ErrClass::kDiskFull},
                    ClassCase{"Edquot", EDQUOT, ErrClass::kDiskFull},
                    ClassCase{"Enomem", ENOMEM, ErrClass::kNoResources},
                    ClassCase{"Enobufs", ENOBUFS, ErrClass::kNoResources},
                    ClassCase{"Eagain", EAGAIN, ErrClass::kNoResources},
                    ClassCase{"Einval", EINVAL, ErrClass::kInvalidParam},
                    ClassCase{"Enametoolong", ENAMETOOLONG, ErrClass::kPathTooLong},
                    ClassCase{"Etxtbsy", ETXTBSY, ErrClass::kSharingViolation},
                    ClassCase{"Eopnotsupp", EOPNOTSUPP, ErrClass::kNotSupported},
                    ClassCase{"Ecanceled", ECANCELED, ErrClass::kCancelled},
                    ClassCase{"Eio", EIO, ErrClass::kOther},
                    ClassCase{"Ebusy", EBUSY, ErrClass::kOther}),
    test::CaseName());

// SysErrText returns the system's English text for a code. A default SysErr, with code 0, gives an
// empty string. An unknown code gives "Unknown error" followed by the number, for example "Unknown
// error 98765".
TEST(SysErrText, IsTheEnglishSystemText) {
  EXPECT_EQ(SysErrText(SysErrFromCode(EACCES)), "Permission denied");
  EXPECT_EQ(SysErrText(SysErrFromCode(ENOSPC)), "No space left on device");
  EXPECT_EQ(SysErrText(SysErr{}), "");
  EXPECT_EQ(SysErrText(SysErrFromCode(98765)), "Unknown error 98765");
}

}  // namespace
}  // namespace trx
