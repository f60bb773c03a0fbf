// GoogleTest's main for the Windows build.
//
// The C runtime opens the standard streams in text mode and writes "\n" as
// "\r\n". CTest's test discovery splits the output of --gtest_list_tests at
// "\n" only, so every suite name would end in "\r". Binary mode makes the
// output the same as on Linux.
#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
