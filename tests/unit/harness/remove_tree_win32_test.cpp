// Removing a tree on Windows never follows a link planted in it, and reaches
// any depth.

#include <windows.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "common/remove_tree.hpp"
#include "common/text.hpp"
#include "common/unique_handle.hpp"
#include "harness/process/command.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using common::UniqueHandle;

// Asked by the "\\?\" form, which any depth takes.
bool is_present(const fs::path& path) {
  return GetFileAttributesW((LR"(\\?\)" + path.native()).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool make_file(const std::wstring& path, DWORD attributes = FILE_ATTRIBUTE_NORMAL) {
  return UniqueHandle(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, attributes, nullptr)).get() !=
         INVALID_HANDLE_VALUE;
}

// --- planting links ---------------------------------------------------------------

enum class LinkKind { directory_symlink, junction, file_symlink };

enum class Planted {
  windows_link,  // a reparse point, which Windows opens as the link itself
  unix_link,     // under Wine: a Unix symbolic link, which Wine opens as its target
  none,          // this system can make no link of the kind
};

using WineUnixName = char*(CDECL*)(const wchar_t*);

WineUnixName wine_unix_name() {
  const HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  return kernel32 ? reinterpret_cast<WineUnixName>(
                        reinterpret_cast<void (*)()>(GetProcAddress(kernel32, "wine_get_unix_file_name")))
                  : nullptr;
}

std::string unix_name(WineUnixName convert, const fs::path& path) {
  char* name = convert(path.c_str());
  if (name == nullptr) return {};
  std::string text(name);
  HeapFree(GetProcessHeap(), 0, name);
  return text;
}

// Starts a program of the Unix side, as Wine starts one given its Unix file.
// Wine hands back no handle that can be waited on for it: the caller looks
// for its effect.
bool start_unix(const std::string& program, const std::vector<std::string>& args) {
  std::wstring command_line = common::widen(harness::windows_command_line(program, args));
  const std::wstring application = L"Z:" + common::widen(program);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &info)) {
    return false;
  }
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return true;
}

// A junction: a directory whose mount-point reparse data names the target
// ("\??\" + its full path), as `mklink /J` makes it.
bool make_junction(const fs::path& link, const fs::path& target) {
  if (!CreateDirectoryW(link.c_str(), nullptr)) return false;
  const UniqueHandle directory(CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                           FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  const std::wstring substitute = LR"(\??\)" + target.native();
  const auto name_bytes = static_cast<WORD>(substitute.size() * sizeof(wchar_t));
  struct MountPoint {
    DWORD tag;
    WORD data_length;
    WORD reserved;
    WORD substitute_offset, substitute_length, print_offset, print_length;
    wchar_t names[1];
  };
  std::vector<std::uint64_t> buffer(8 + (name_bytes + 16) / sizeof(std::uint64_t));
  auto* data = reinterpret_cast<MountPoint*>(buffer.data());
  data->tag = IO_REPARSE_TAG_MOUNT_POINT;
  data->substitute_length = name_bytes;
  data->print_offset = static_cast<WORD>(name_bytes + sizeof(wchar_t));  // an empty print name after it
  std::memcpy(data->names, substitute.c_str(), name_bytes);
  // The four offsets and lengths, then both names with their terminators.
  data->data_length = static_cast<WORD>(4 * sizeof(WORD) + name_bytes + 2 * sizeof(wchar_t));
  DWORD ignored = 0;
  if (directory && DeviceIoControl(directory.get(), FSCTL_SET_REPARSE_POINT, data, 8 + data->data_length, nullptr, 0,
                                   &ignored, nullptr)) {
    return true;
  }
  RemoveDirectoryW(link.c_str());
  return false;
}

bool is_windows_link(const fs::path& link) {
  const DWORD attributes = GetFileAttributesW(link.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Wine 8 makes no link through the Win32 calls (CreateSymbolicLinkW reports
// success and makes nothing; FSCTL_SET_REPARSE_POINT is not supported), so a
// program under Wine meets a link only as a Unix symbolic link, which the
// test plants with ln. Nothing there stands for a junction.
Planted plant(LinkKind kind, const fs::path& link, const fs::path& target) {
  if (kind == LinkKind::junction) return make_junction(link, target) ? Planted::windows_link : Planted::none;
  const DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE |
                      (kind == LinkKind::directory_symlink ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0);
  if (CreateSymbolicLinkW(link.c_str(), target.c_str(), flags) && is_windows_link(link)) return Planted::windows_link;
  const WineUnixName convert = wine_unix_name();
  if (convert == nullptr) return Planted::none;
  if (!start_unix("/bin/ln", {"-s", unix_name(convert, target), unix_name(convert, link)}) ||
      !test_support::eventually([&] { return is_present(link); })) {
    return Planted::none;
  }
  return Planted::unix_link;
}

// The Unix link that Wine cannot remove as a link goes the Unix way.
bool remove_unix_link(const fs::path& link) {
  const WineUnixName convert = wine_unix_name();
  return convert != nullptr && start_unix("/bin/rm", {"-f", unix_name(convert, link)}) &&
         test_support::eventually([&] { return !is_present(link); });
}

// --- the tests ---------------------------------------------------------------------

TEST(RemoveTreeWin32, RemovesEverythingInsideAndNothingALinkPointsAt) {
  struct Row {
    const char* name;
    LinkKind kind;
  };
  const Row rows[] = {{"directory symbolic link", LinkKind::directory_symlink},
                      {"junction", LinkKind::junction},
                      {"file symbolic link", LinkKind::file_symlink}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test_support::TempDir outside("outside"), base("tree");
    const fs::path kept_file = outside.write("kept", "not ours");
    const fs::path tree = base.path() / "home";
    fs::create_directories(tree / "a" / "b");
    ASSERT_TRUE(make_file((tree / "a" / "b" / "file").native()));
    ASSERT_TRUE(make_file((tree / "a" / "read-only").native(), FILE_ATTRIBUTE_READONLY));
    const fs::path link = tree / "a" / "link";
    const Planted planted = plant(row.kind, link, row.kind == LinkKind::file_symlink ? kept_file : outside.path());
    if (planted == Planted::none) {
      std::cout << "no " << row.name << " can be made here; not tried\n";
      continue;
    }

    const auto removed = common::remove_tree(tree);
    EXPECT_TRUE(is_present(kept_file)) << "removed through the link";
    EXPECT_TRUE(is_present(outside.path()));
    EXPECT_FALSE(is_present(tree / "a" / "b")) << "the removal stopped at the link";
    EXPECT_FALSE(is_present(tree / "a" / "read-only"));
    if (planted == Planted::windows_link) {
      EXPECT_TRUE(removed) << removed.error().describe();
      EXPECT_FALSE(is_present(tree));
      continue;
    }
    // Under Wine, every way of deleting the link deletes its target: the link
    // is left and named, and all else goes.
    ASSERT_FALSE(removed);
    EXPECT_NE(removed.error().describe().find("link"), std::string::npos) << removed.error().describe();
    EXPECT_TRUE(is_present(link));
    ASSERT_TRUE(remove_unix_link(link));
    EXPECT_TRUE(common::remove_tree(tree));
    EXPECT_FALSE(is_present(tree));
  }
}

TEST(RemoveTreeWin32, RemovesATreeDeeperThanMaxPath) {
  test_support::TempDir base("tree");
  const fs::path top = base.path() / "home";
  // Made through the "\\?\" form: the plain file calls refuse paths this long.
  std::wstring deep = LR"(\\?\)" + top.native();
  ASSERT_TRUE(CreateDirectoryW(deep.c_str(), nullptr)) << GetLastError();
  while (deep.size() < 2 * MAX_PATH) {
    deep += L"\\" + std::wstring(60, L'd');
    ASSERT_TRUE(CreateDirectoryW(deep.c_str(), nullptr)) << GetLastError();
    ASSERT_TRUE(make_file(deep + L"\\file"));
  }
  ASSERT_TRUE(make_file(deep + L"\\read-only", FILE_ATTRIBUTE_READONLY));

  const auto removed = common::remove_tree(top);
  EXPECT_TRUE(removed) << removed.error().describe();
  EXPECT_FALSE(is_present(top));
}

TEST(RemoveTreeWin32, AMissingTreeIsNoError) {
  test_support::TempDir base("tree");
  EXPECT_TRUE(common::remove_tree(base.path() / "never made"));
  EXPECT_TRUE(common::remove_tree(base.path() / "no dir" / "never made"));
}

// A file another process holds open, sharing everything and with delete
// access of its own (as a scanner, or a second remover, may): the removal
// still deletes it. With POSIX semantics the whole tree goes at once; where
// the system has only the deletion at the last close (Wine), the file goes
// when it is let go, and the directory above it is reported as not removed.
TEST(RemoveTreeWin32, AFileHeldOpenSharingEverythingIsDeletedAllTheSame) {
  test_support::TempDir base("tree");
  const fs::path top = base.path() / "home";
  ASSERT_TRUE(CreateDirectoryW(top.c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW((top / L"inner").c_str(), nullptr));
  const fs::path file = top / L"inner" / L"brain.ready";
  ASSERT_TRUE(make_file(file.native()));
  UniqueHandle holder(CreateFileW(file.c_str(), GENERIC_READ | DELETE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(holder) << GetLastError();

  const auto removed = common::remove_tree(top);
  if (removed) {
    EXPECT_FALSE(is_present(top));
  } else {
    EXPECT_NE(removed.error().describe().find(common::path_to_utf8(top / L"inner")), std::string::npos)
        << removed.error().describe();
  }
  holder.reset();
  EXPECT_FALSE(is_present(file)) << "the held file was not deleted";
  const auto again = common::remove_tree(top);
  EXPECT_TRUE(again) << again.error().describe();
  EXPECT_FALSE(is_present(top));
}

}  // namespace
