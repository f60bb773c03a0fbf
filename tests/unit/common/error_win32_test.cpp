#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "common/error.hpp"

namespace common {
namespace {

// Building a context may reset the last error (a successful conversion may
// set it to 0): the code is the one the failed call left.
TEST(LastOsError, ReadsTheCodeBeforeBuildingTheContext) {
  SetLastError(ERROR_ACCESS_DENIED);
  const Error error = Error::last_os_error([] {
    SetLastError(ERROR_SUCCESS);
    return std::string("CreateFileW C:\\somewhere");
  });
  EXPECT_EQ(error.code, ERROR_ACCESS_DENIED);
  EXPECT_EQ(error.context, "CreateFileW C:\\somewhere");
  // FormatMessageW's text, without its line end.
  EXPECT_FALSE(error.text.empty());
  EXPECT_EQ(error.text.find_first_of("\r\n"), std::string::npos) << error.text;

  SetLastError(ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Error::last_os_error("GetFileAttributesW").code, ERROR_FILE_NOT_FOUND);
}

}  // namespace
}  // namespace common
