#include "runner/bazel.hpp"

#include <algorithm>
#include <charconv>

namespace runner {

namespace {

std::optional<std::string> non_empty(const EnvironmentLookup& variable, std::string_view name) {
  std::optional<std::string> value = variable(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

std::optional<std::size_t> parse_count(std::string_view text) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::size_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string invalid(std::string_view name, std::string_view value, std::string_view expected) {
  return "invalid value '" + std::string(value) + "' for " + std::string(name) + ": expected " +
         std::string(expected);
}

// One pair of variables: nothing when neither is set.
std::expected<std::optional<Shard>, std::string> read_shard(const EnvironmentLookup& variable,
                                                           std::string_view total_name,
                                                           std::string_view index_name) {
  std::optional<std::string> total_text = non_empty(variable, total_name);
  std::optional<std::string> index_text = non_empty(variable, index_name);
  if (!total_text && !index_text) return std::nullopt;
  if (!total_text || !index_text) {
    std::string_view set = total_text ? total_name : index_name;
    std::string_view unset = total_text ? index_name : total_name;
    return std::unexpected(std::string(set) + " is set but " + std::string(unset) + " is not");
  }
  std::optional<std::size_t> total = parse_count(*total_text);
  if (!total || *total == 0) return std::unexpected(invalid(total_name, *total_text, "a positive integer"));
  std::optional<std::size_t> index = parse_count(*index_text);
  if (!index || *index >= *total) {
    return std::unexpected(invalid(index_name, *index_text, "an integer below " + std::to_string(*total)));
  }
  return Shard{*index, *total};
}

}  // namespace

std::expected<BazelProtocol, std::string> read_bazel_protocol(const EnvironmentLookup& variable) {
  BazelProtocol protocol;
  protocol.xml_output_file = non_empty(variable, "XML_OUTPUT_FILE");
  protocol.shard_status_file = non_empty(variable, "TEST_SHARD_STATUS_FILE");
  if (!protocol.shard_status_file) protocol.shard_status_file = non_empty(variable, "GTEST_SHARD_STATUS_FILE");
  protocol.test_only = non_empty(variable, "TESTBRIDGE_TEST_ONLY");
  protocol.premature_exit_file = non_empty(variable, "TEST_PREMATURE_EXIT_FILE");
  // Bazel sets the TEST_ pair; a GoogleTest user may set the GTEST_ one.
  auto shard = read_shard(variable, "TEST_TOTAL_SHARDS", "TEST_SHARD_INDEX");
  if (!shard) return std::unexpected(shard.error());
  if (!*shard) {
    shard = read_shard(variable, "GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX");
    if (!shard) return std::unexpected(shard.error());
  }
  protocol.shard = *shard;
  return protocol;
}

void keep_shard(Selection& selection, Shard shard) {
  std::vector<SelectedCase> kept;
  for (std::size_t i = 0; i < selection.cases.size(); ++i) {
    if (i % shard.total == shard.index) {
      kept.push_back(selection.cases[i]);
    } else {
      ++selection.filtered_out;
    }
  }
  selection.cases = std::move(kept);
}

}  // namespace runner
