// The reads and waits allocate nothing, whatever they find: they read again
// every ready_poll_interval for as long as a daemon takes, and must not fail
// where memory is short. Every allocation through operator new in this test
// program is counted while a thread asks for it.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <optional>
#include <string>

#include "harness/readiness/readiness.hpp"
#include "support/temp_dir.hpp"

namespace {

thread_local bool counting = false;
thread_local std::size_t allocations = 0;

void* allocate(std::size_t size) {
  if (counting) ++allocations;
  return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

// Every form that allocates through malloc, and every form that frees what one
// of them gave, so that no memory crosses between these and the library's own.
void* operator new(std::size_t size) {
  if (void* memory = allocate(size)) return memory;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (void* memory = allocate(size)) return memory;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }

namespace {

using namespace std::chrono_literals;

// How many allocations `work` made on this thread.
template <class Work>
std::size_t allocations_in(Work work) {
  allocations = 0;
  counting = true;
  work();
  counting = false;
  return allocations;
}

TEST(ReadAllocation, ReadsAndWaitsAllocateNothing) {
  test_support::TempDir dir;
  dir.write("brain.ready", R"({"pid": 4242})");
  dir.write("cut.ready", R"({"pid": )");
  dir.write("big.ready", "{\"x\": \"" + std::string(1 << 20, 'a') + "\", \"pid\": 9}");
  std::filesystem::create_directory(dir.path() / "dir.ready");

  for (const char* name : {"brain.ready", "cut.ready", "big.ready", "dir.ready", "absent.ready",
                           "no such dir/brain.ready"}) {
    const std::filesystem::path path = dir.path() / name;
    std::optional<harness::ReadinessFile> held;
    // Made once, outside the waits, it allocates: the count is live.
    EXPECT_GT(allocations_in([&] { held.emplace(path); }), 0u);
    const harness::ReadinessFile& file = *held;
    EXPECT_EQ(allocations_in([&] { (void)harness::read_ready_pid(path); }), 0u) << name;
    EXPECT_EQ(allocations_in([&] { (void)harness::read_ready_pid(file); }), 0u) << name;
    EXPECT_EQ(allocations_in([&] { (void)harness::wait_for_brain_pid(file, 60ms); }), 0u) << name;
    EXPECT_EQ(allocations_in([&] { (void)harness::wait_for_new_brain_pid(file, 4242, 60ms); }), 0u) << name;
  }
}

}  // namespace
