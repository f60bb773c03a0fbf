#include <cerrno>

#include <gtest/gtest.h>

#include <string>

#include "common/error.hpp"

namespace common {
namespace {

// Building a context may change errno (an allocation, a conversion): the code
// is the one the failed call left.
TEST(LastOsError, ReadsTheCodeBeforeBuildingTheContext) {
  errno = EACCES;
  const Error error = Error::last_os_error([] {
    errno = 0;
    return std::string("open /somewhere");
  });
  EXPECT_EQ(error.code, EACCES);
  EXPECT_EQ(error.context, "open /somewhere");
  EXPECT_EQ(error.describe(), "open /somewhere: Permission denied (os error 13)");

  errno = ENOENT;
  EXPECT_EQ(Error::last_os_error("stat").describe(), "stat: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace common
