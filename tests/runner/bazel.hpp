#pragma once

// Bazel's test protocol, as GoogleTest speaks it: where the JUnit document
// goes, the shard this process runs, the filter of `bazel test
// --test_filter`, and the files that tell Bazel that sharding is understood
// and that the run ended in order. Read from the environment; pure.

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "runner/selection.hpp"

namespace runner {

struct Shard {
  std::size_t index = 0;
  std::size_t total = 1;
  bool operator==(const Shard&) const = default;
};

struct BazelProtocol {
  std::optional<std::string> xml_output_file;      // XML_OUTPUT_FILE
  std::optional<std::string> shard_status_file;    // TEST_SHARD_STATUS_FILE, else GTEST_SHARD_STATUS_FILE
  std::optional<Shard> shard;                      // TEST_ pair, else GTEST_ pair
  std::optional<std::string> test_only;            // TESTBRIDGE_TEST_ONLY
  std::optional<std::string> premature_exit_file;  // TEST_PREMATURE_EXIT_FILE
  bool operator==(const BazelProtocol&) const = default;
};

// A variable's value, nullopt when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

// An empty value counts as unset, as in GoogleTest. A shard pair with one
// half missing, a count that is not a positive integer or an index that is
// not below the count is refused: the error is the message for stderr.
std::expected<BazelProtocol, std::string> read_bazel_protocol(const EnvironmentLookup& variable);

// Keeps the i-th selected case only when i mod total is the shard's index,
// counting the others as filtered out: every case runs on exactly one shard.
void keep_shard(Selection& selection, Shard shard);

}  // namespace runner
