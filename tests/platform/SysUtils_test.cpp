#include <cerrno>

#include <gtest/gtest.h>

#include "SysUtils.h"

namespace nx {

TEST(SysUtils, ExceptionsKeepMessageAndClassName) {
  EListError e("List index out of bounds (3)");
  const Exception& base = e;
  EXPECT_STREQ(base.what(), "List index out of bounds (3)");
  EXPECT_STREQ(base.ClassName(), "EListError");
  EOSError os("denied", EACCES);
  EXPECT_EQ(os.ErrorCode, EACCES);
  EXPECT_STREQ(os.ClassName(), "EOSError");
}

TEST(SysUtils, SysErrorMessageNamesTheError) {
  EXPECT_EQ(SysErrorMessage(ENOENT), "No such file or directory");
}

}  // namespace nx
