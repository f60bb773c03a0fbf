/*
 * Checks the text and lookup rules behind starting a process: quoting a Windows command line,
 * splitting a PATH value, finding a program, comparing names and merging environments. No process
 * is started and no disk is read, because the path style, the existence check and the name
 * comparison are passed in, which also lets the Windows rules run on another host. Tables of cases
 * are walked by a loop that streams the input or a label into the failure message. The first merge
 * test uses the comparison tested just before it, so a change to that order shows up in both.
 */
#include "harness/process/command.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace harness {
namespace {

using Path = std::filesystem::path;

TEST(WindowsCommandLine, QuotesTheProgramAndOnlyArgumentsThatNeedIt) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string expected;
  };
  // Three backslashes in the last mixed case come from the 2n+1 rule: a\"b has n = 1 before its
  // quote, so 2*1+1 = 3 are written and then the quote itself. That argument holds no blank, so it
  // gets no surrounding quotes; an empty one does, or it would vanish from the line.
  const std::vector<Case> cases = {
      {R"(C:\Program Files\kyr.exe)", {"daemon", "run"}, R"("C:\Program Files\kyr.exe" daemon run)"},
      {"taskkill", {"/PID", "4294967295", "/F", "/T"}, R"("taskkill" /PID 4294967295 /F /T)"},
      {"p", {}, R"("p")"},
      {"p", {""}, R"("p" "")"},
      {"p", {"a b", "a\tb"}, "\"p\" \"a b\" \"a\tb\""},
      // Backslashes stand for themselves unless a quote follows them.
      {"p", {R"(a\b)", R"(a\)", R"(a\\)"}, R"("p" a\b a\ a\\)"},
      // Inside quotes, n backslashes before the closing quote become 2n.
      {"p", {R"(a b\)", R"(a b\\)"}, R"("p" "a b\\" "a b\\\\")"},
      // Before an embedded quote, n backslashes become 2n+1, quoted or not.
      {"p", {R"(say "hi")"}, R"("p" "say \"hi\"")"},
      {"p", {R"(a"b)", R"(a\"b)"}, R"("p" a\"b a\\\"b)"},
      {"p", {"\xC3\xA9t\xC3\xA9"}, "\"p\" \xC3\xA9t\xC3\xA9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(windows_command_line(c.program, c.args), c.expected) << c.expected;
  }
}

TEST(SplitPathList, SkipsEmptyEntriesAndHonoursWindowsQuotes) {
  struct Case {
    std::string value;
    PathStyle style;
    std::vector<std::string> expected;
  };
  // On Windows a quote only switches the meaning of ";" on and off and is dropped wherever it
  // stands, so C:\"p q"\r becomes C:\p q\r. An entry of two quotes is therefore empty and skipped,
  // and a quote left open runs to the end of the value. A colon splits only in the POSIX style,
  // which keeps drive letters whole.
  const std::vector<Case> cases = {
      {"/a::/b:", PathStyle::posix, {"/a", "/b"}},
      {"", PathStyle::posix, {}},
      {":", PathStyle::posix, {}},
      {R"("/q":/r;s)", PathStyle::posix, {R"("/q")", "/r;s"}},  // quotes and ";" mean nothing on POSIX
      {R"(C:\a;;D:\b;)", PathStyle::windows, {R"(C:\a)", R"(D:\b)"}},
      {R"("C:\x;y";D:\z)", PathStyle::windows, {R"(C:\x;y)", R"(D:\z)"}},
      {R"(C:\"p q"\r)", PathStyle::windows, {R"(C:\p q\r)"}},
      {R"("";C:\a)", PathStyle::windows, {R"(C:\a)"}},
      {R"("C:\open;x)", PathStyle::windows, {R"(C:\open;x)"}},
      {"C:/a:b", PathStyle::windows, {"C:/a:b"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_path_list(c.value, c.style), c.expected) << c.value;
  }
}

TEST(SplitPathList, SplitsAUtf16PathByTheSameRulesWithoutConvertingIt) {
  // Windows hands PATH over in UTF-16; a lone surrogate in it is kept.
  EXPECT_EQ(split_path_list(std::wstring_view(L"C:\\a\xD800;;\"D:\\b;c\";"), PathStyle::windows),
            (std::vector<std::wstring>{L"C:\\a\xD800", L"D:\\b;c"}));
}

TEST(SearchProgram, TriesTheFirstDirectoriesThenPathInOrder) {
  struct Case {
    std::string label;
    std::string name;
    std::vector<Path> first_dirs;
    std::string path_value;
    PathStyle style;
    // The full set of paths the injected check says yes to. A case lists wrong candidates here on
    // purpose: with the empty directory entries, "taskkill", "./taskkill" and "/taskkill" all
    // exist, so trying one of them would turn the expected "not found" into a find.
    std::set<Path> existing;
    std::optional<Path> expected;  // nothing: not found
  };
  const Path exe_dir = "/build/bin";
  const std::vector<Case> cases = {
      {"own directory before PATH", "taskkill", {exe_dir}, "/usr/bin", PathStyle::posix,
       {exe_dir / "taskkill", Path("/usr/bin") / "taskkill"}, exe_dir / "taskkill"},
      {"PATH entries in order", "taskkill", {exe_dir}, "/one:/two:/three", PathStyle::posix,
       {Path("/two") / "taskkill", Path("/three") / "taskkill"}, Path("/two") / "taskkill"},
      {"empty entries and the current directory are never tried", "taskkill", {Path()}, "::", PathStyle::posix,
       {Path("taskkill"), Path("./taskkill"), Path("/taskkill")}, std::nullopt},
      {"no .exe on POSIX", "taskkill", {exe_dir}, "", PathStyle::posix, {exe_dir / "taskkill.exe"}, std::nullopt},
      {"windows adds .exe; system dirs before PATH", "taskkill", {"C:/b", "C:/Windows/System32", "C:/Windows"},
       "C:/tools", PathStyle::windows,
       {Path("C:/Windows/System32") / "taskkill.exe", Path("C:/tools") / "taskkill.exe"},
       Path("C:/Windows/System32") / "taskkill.exe"},
      {"windows keeps a name that has an ending", "tool.cmd", {"C:/b"}, "", PathStyle::windows,
       {Path("C:/b") / "tool.cmd.exe", Path("C:/b") / "tool.cmd"}, Path("C:/b") / "tool.cmd"},
      {"windows quoted PATH entry with a separator in it", "taskkill", {}, R"(C:/x;"C:/a;b";C:/c)",
       PathStyle::windows, {Path("C:/a;b") / "taskkill.exe", Path("C:/c") / "taskkill.exe"},
       Path("C:/a;b") / "taskkill.exe"},
      {"windows path without .exe is searched like a name", "sub/tool", {"C:/b"}, "", PathStyle::windows,
       {Path("C:/b") / "sub/tool.exe"}, Path("C:/b") / "sub/tool.exe"},
      {"not found", "taskkill", {exe_dir}, "/usr/bin", PathStyle::posix, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Path equality goes element by element, so the search must build the same path as the set
    // holds, ending included.
    auto exists = [&](const Path& p) { return c.existing.contains(p); };
    auto found = search_program(c.name, c.first_dirs, c.path_value, c.style, exists);
    if (c.expected) {
      // The assertion must come before the dereference below; it also ends the whole test, so
      // cases after a failing one are not run.
      ASSERT_TRUE(found.has_value()) << c.label << ": " << found.error().describe();
      EXPECT_EQ(*found, *c.expected) << c.label;
    } else {
      ASSERT_FALSE(found.has_value()) << c.label << ": found " << *found;
      EXPECT_EQ(found.error().code, 2) << c.label;  // ENOENT and ERROR_FILE_NOT_FOUND alike
    }
  }
}

TEST(SearchProgram, UsesAPathAsItStandsWithoutLookingForIt) {
  struct Case {
    std::string name;
    PathStyle style;
  };
  // A separator is enough on POSIX, even in a relative path. The Windows names here also end in
  // .exe, in whatever case; "sub/tool" in the test above has a separator but no ending and is
  // searched for.
  const std::vector<Case> cases = {
      {"/opt/kyr/bin/kyr", PathStyle::posix},
      {"bin/kyr", PathStyle::posix},
      {R"(C:\kyr\KYR.EXE)", PathStyle::windows},
      {"C:/kyr/kyr.Exe", PathStyle::windows},
  };
  for (const auto& c : cases) {
    bool looked = false;
    // Saying yes to everything makes a wrong lookup visible twice: the flag is set, and the result
    // would be a path built from a search directory instead of the name itself.
    auto found = search_program(c.name, std::vector<Path>{"/build/bin"}, "/usr/bin", c.style, [&](const Path&) {
      looked = true;
      return true;
    });
    ASSERT_TRUE(found.has_value()) << c.name;
    EXPECT_EQ(*found, Path(c.name));
    EXPECT_FALSE(looked) << c.name;
  }
}

TEST(CompareNames, FoldsAsciiToUpperCaseOnly) {
  struct Case {
    std::string a;
    std::string b;
    int sign;
  };
  // "KYRA" sorts before "kyr_home" because the fourth characters decide: "A" is 0x41 and "_" is
  // 0x5F. With lower-case folding "a" would be 0x61 and the order would turn round. The two
  // accented letters differ in their second byte, 0xA9 against 0x89, and are not folded together.
  const std::vector<Case> cases = {
      {"kyr_home", "KYR_HOME", 0},
      {"a", "B", -1},
      {"ab", "abc", -1},
      // Upper-case folding, as CompareStringOrdinal does: "_" sorts after letters.
      {"_", "a", 1},
      {"KYRA", "kyr_home", -1},
      // Beyond ASCII bytes compare as they are, unsigned.
      {"\xC3\xA9", "\xC3\x89", 1},
      {"\xC3\xA9", "z", 1},
  };
  for (const auto& c : cases) {
    // Only the sign of the result counts, so it is reduced to -1, 0 or 1 before comparing: a
    // result of -32 gives 0 - 1 = -1.
    const int result = compare_names_ascii_ignore_case(c.a, c.b);
    EXPECT_EQ((result > 0) - (result < 0), c.sign) << c.a << " vs " << c.b;
    // Swapping the arguments must flip the sign; sorting by a comparison without that property has
    // no defined outcome.
    const int reverse = compare_names_ascii_ignore_case(c.b, c.a);
    EXPECT_EQ((reverse > 0) - (reverse < 0), -c.sign) << c.b << " vs " << c.a;
  }
}

TEST(MergeEnvironment, ReplacesEveryCaseVariantAndSortsByFoldedName) {
  struct Case {
    std::string label;
    std::vector<EnvVar> parent;
    std::vector<EnvVar> changes;
    std::vector<EnvVar> expected;
  };
  // A parent entry is dropped only if a change has the same folded name. "Path" and "PATH" both
  // survive when only "X" changes, yet come out in the opposite order to the parent's, so entries
  // with equal names do not simply keep their inherited order.
  const std::vector<Case> cases = {
      {"inherited spellings replaced, the command's kept",
       {{"PATH", "/bin"}, {"kyr_home", "old"}, {"Kyr_Home", "older"}, {"HOME", "/root"}},
       {{"KYR_HOME", "/tmp/h"}},
       {{"HOME", "/root"}, {"KYR_HOME", "/tmp/h"}, {"PATH", "/bin"}}},
      {"sorted by upper-case folding",
       {{"_z", "1"}, {"KYR_HOME", "x"}, {"a", "2"}},
       {{"KYRA", "y"}},
       {{"a", "2"}, {"KYRA", "y"}, {"KYR_HOME", "x"}, {"_z", "1"}}},
      {"untouched spellings of one name all pass through",
       {{"Path", "b"}, {"PATH", "a"}},
       {{"X", "1"}},
       {{"PATH", "a"}, {"Path", "b"}, {"X", "1"}}},
      {"a later change of the same name wins",
       {},
       {{"kyr_home", "first"}, {"KYR_HOME", "second"}},
       {{"KYR_HOME", "second"}}},
      {"a value may be empty or hold \"=\"",
       {{"A", "x=y"}},
       {{"B", ""}},
       {{"A", "x=y"}, {"B", ""}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(merge_environment(c.parent, c.changes, compare_names_ascii_ignore_case), c.expected) << c.label;
  }
}

TEST(MergeEnvironment, WorksOnUtf16AsItIsWithTheInjectedComparison) {
  // The Windows block is merged in UTF-16: lone surrogates, legal there,
  // pass through untouched, in names and values alike.
  const std::vector<WideEnvVar> parent = {{L"Path", L"C:\\x\xD800"}, {L"kyr_home", L"old"}, {L"\xDC00", L"v"}};
  const std::vector<WideEnvVar> changes = {{L"KYR_HOME", L"C:\\h"}};
  // Filled by the comparison below, so the test can tell that merge_environment really called it.
  std::vector<std::wstring> compared;
  // Compares folded characters up to the shorter length, then puts the shorter name first, so only
  // names of equal length can give 0.
  const auto fold_ascii = [&](std::wstring_view a, std::wstring_view b) {
    compared.emplace_back(a);
    auto upper = [](wchar_t c) { return (c >= L'a' && c <= L'z') ? c - (L'a' - L'A') : c; };
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
      if (upper(a[i]) != upper(b[i])) return upper(a[i]) < upper(b[i]) ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
  };
  // "K" (0x4B) comes before "P" (0x50), and the lone surrogate 0xDC00 lies above every letter, so
  // it goes last.
  const std::vector<WideEnvVar> expected = {{L"KYR_HOME", L"C:\\h"}, {L"Path", L"C:\\x\xD800"}, {L"\xDC00", L"v"}};
  EXPECT_EQ(merge_environment(parent, changes, fold_ascii), expected);
  EXPECT_FALSE(compared.empty()) << "the comparison handed in decides the names";
}

}  // namespace
}  // namespace harness
