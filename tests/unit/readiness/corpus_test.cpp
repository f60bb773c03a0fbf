// The public JSON conformance corpus, each text wrapped as a member of a
// readiness file: {"pid": 812, "x": X} names pid 812 exactly when X is a valid
// JSON text and the whole file is valid UTF-8.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "harness/readiness/readiness.hpp"
#include "support/temp_dir.hpp"
#include "harness/readiness/ready_check/ready_check.hpp"

namespace {

using harness::Pid;

const std::filesystem::path corpus_dir = JSON_TEST_SUITE_DIR;

// The texts the grammar leaves open, decided by the grammar itself and by the
// rule that the file is valid UTF-8 throughout.
const std::map<std::string, bool> implementation_defined_is_valid = {
    // Numbers of any size are grammatical; only the pid's own value is limited.
    {"i_number_double_huge_neg_exp.json", true},
    {"i_number_huge_exp.json", true},
    {"i_number_neg_int_huge_exp.json", true},
    {"i_number_pos_double_huge_exp.json", true},
    {"i_number_real_neg_overflow.json", true},
    {"i_number_real_pos_overflow.json", true},
    {"i_number_real_underflow.json", true},
    {"i_number_too_big_neg_int.json", true},
    {"i_number_too_big_pos_int.json", true},
    {"i_number_very_big_negative_int.json", true},
    // Escapes of lone or misordered surrogates are grammatical.
    {"i_object_key_lone_2nd_surrogate.json", true},
    {"i_string_1st_surrogate_but_2nd_missing.json", true},
    {"i_string_1st_valid_surrogate_2nd_invalid.json", true},
    {"i_string_incomplete_surrogate_and_escape_valid.json", true},
    {"i_string_incomplete_surrogate_pair.json", true},
    {"i_string_incomplete_surrogates_escape_valid.json", true},
    {"i_string_invalid_lonely_surrogate.json", true},
    {"i_string_invalid_surrogate.json", true},
    {"i_string_inverted_surrogates_U+1D11E.json", true},
    {"i_string_lone_second_surrogate.json", true},
    {"i_structure_500_nested_arrays.json", true},
    // Bytes that are not UTF-8.
    {"i_string_UTF-16LE_with_BOM.json", false},
    {"i_string_UTF-8_invalid_sequence.json", false},
    {"i_string_UTF8_surrogate_U+D800.json", false},
    {"i_string_invalid_utf-8.json", false},
    {"i_string_iso_latin_1.json", false},
    {"i_string_lone_utf8_continuation_byte.json", false},
    {"i_string_not_in_unicode_range.json", false},
    {"i_string_overlong_sequence_2_bytes.json", false},
    {"i_string_overlong_sequence_6_bytes.json", false},
    {"i_string_overlong_sequence_6_bytes_null.json", false},
    {"i_string_truncated-utf-8.json", false},
    {"i_string_utf16BE_no_BOM.json", false},
    {"i_string_utf16LE_no_BOM.json", false},
    // U+FEFF is a character, not whitespace.
    {"i_structure_UTF-8_BOM_empty_object.json", false},
};

struct CorpusFile {
  std::string name;
  std::string content;
  std::optional<Pid> expected;
};

std::string read_bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every corpus text wrapped as a readiness file, with the answer the rule gives,
// in name order.
std::vector<CorpusFile> corpus() {
  std::vector<CorpusFile> files;
  for (const auto& entry : std::filesystem::directory_iterator(corpus_dir)) {
    const std::string name = entry.path().filename().string();
    const char kind = name.size() > 2 && name[1] == '_' ? name[0] : '?';
    if (kind != 'y' && kind != 'n' && kind != 'i') continue;

    bool valid = kind == 'y';
    if (kind == 'i') {
      const auto decided = implementation_defined_is_valid.find(name);
      if (decided == implementation_defined_is_valid.end()) {
        ADD_FAILURE() << name << " is new to the corpus: decide it in implementation_defined_is_valid";
        continue;
      }
      valid = decided->second;
    }
    files.push_back({name, "{\"pid\": 812, \"x\": " + read_bytes(entry.path()) + "}",
                     valid ? std::optional<Pid>(812) : std::nullopt});
  }
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return files;
}

TEST(JsonConformanceCorpus, EveryWrappedTextNamesThePidTheRuleGives) {
  const std::vector<CorpusFile> files = corpus();
  ASSERT_GE(files.size(), 300u) << "corpus missing from " << corpus_dir;
  for (const CorpusFile& file : files) {
    EXPECT_EQ(harness::parse_ready_pid(file.content), file.expected) << file.name;
  }
}

// ready_check over the whole corpus at once: one exact line per file, in
// argument order, and status 1 since some files name no pid.
TEST(JsonConformanceCorpus, ReadyCheckAnswersEveryFileByTheRule) {
  test_support::TempDir dir;
  std::vector<std::string> args;
  std::string expected_out;
  for (const CorpusFile& file : corpus()) {
    const std::string path = dir.write(file.name, file.content).string();
    args.push_back(path);
    expected_out += path + (file.expected ? ": pid 812\n" : ": no pid\n");
  }
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(ready_check::run(args, out, err), ready_check::exit_some_name_no_pid);
  EXPECT_EQ(out.str(), expected_out);
  EXPECT_EQ(err.str(), "");
}

}  // namespace
