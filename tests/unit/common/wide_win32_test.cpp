#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/environment.hpp"
#include "common/wide.hpp"

namespace common {
namespace {

// A call that holds `text` and answers as the Win32 calls do, either with the
// size it needs or, like GetModuleFileNameW, with a text cut to the buffer.
struct FakeCall {
  std::wstring text;
  bool cuts_short = false;
  std::vector<DWORD> sizes = {};  // of every buffer it was given

  DWORD operator()(wchar_t* buffer, DWORD size) {
    sizes.push_back(size);
    if (text.size() < size) {
      text.copy(buffer, text.size());
      buffer[text.size()] = L'\0';
      return static_cast<DWORD>(text.size());
    }
    if (!cuts_short) return static_cast<DWORD>(text.size() + 1);
    text.copy(buffer, size - 1);
    buffer[size - 1] = L'\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
};

TEST(FillWideBuffer, GrowsUntilTheTextFits) {
  for (const bool cuts_short : {false, true}) {
    for (const std::size_t length : {0u, 1u, 259u, 260u, 261u, 262u, 5000u, 40000u}) {
      SCOPED_TRACE(testing::Message() << length << (cuts_short ? " cut short" : " size asked"));
      FakeCall call{std::wstring(length, L'y'), cuts_short};
      const auto text = fill_wide_buffer("FakeCall", [&](wchar_t* b, DWORD n) { return call(b, n); });
      ASSERT_TRUE(text) << text.error().describe();
      EXPECT_EQ(*text, call.text);
      EXPECT_LE(call.sizes.size(), cuts_short ? 9u : 2u);
    }
  }
}

TEST(FillWideBuffer, ZeroWithAnErrorIsTheError) {
  const auto text = fill_wide_buffer("FakeCall", [](wchar_t*, DWORD) -> DWORD {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  });
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().code, ERROR_ENVVAR_NOT_FOUND);
  EXPECT_EQ(text.error().context, "FakeCall");
}

// The real calls it was made for.
TEST(FillWideBuffer, RealCallsAnswerWhole) {
  const auto exe = executable_path();
  ASSERT_TRUE(exe) << exe.error().describe();
  EXPECT_EQ(exe->filename(), L"common_test.exe");
  EXPECT_TRUE(exe->is_absolute());

  // A relative path longer than MAX_PATH, made full.
  const std::wstring relative = L"a\\" + std::wstring(400, L'b');
  const auto full = fill_wide_buffer("GetFullPathNameW", [&](wchar_t* buffer, DWORD size) {
    return GetFullPathNameW(relative.c_str(), size, buffer, nullptr);
  });
  ASSERT_TRUE(full) << full.error().describe();
  EXPECT_TRUE(full->ends_with(relative));
  EXPECT_GT(full->size(), relative.size());

  const auto temp = fill_wide_buffer("GetTempPathW", [](wchar_t* buffer, DWORD size) { return GetTempPathW(size, buffer); });
  ASSERT_TRUE(temp) << temp.error().describe();
  EXPECT_TRUE(temp->ends_with(L"\\")) << std::filesystem::path(*temp);
}

}  // namespace
}  // namespace common
