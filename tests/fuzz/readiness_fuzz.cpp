// libFuzzer target for parse_ready_pid: it must never crash, it must agree
// with an independent reading (nlohmann's strict SAX parser) wherever that
// reader follows the same rules, and a text handed over in pieces, split
// anywhere, must be judged as the whole text is.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "harness/readiness/readiness.hpp"

namespace {

using harness::Pid;
using Json = nlohmann::json;

// Watches the top level only and keeps the value of the last "pid" member.
class TopLevelPid : public nlohmann::json_sax<Json> {
 public:
  std::optional<Pid> pid() const { return top_is_object_ ? pid_ : std::nullopt; }

  bool null() override { return member_value(std::nullopt); }
  bool boolean(bool) override { return member_value(std::nullopt); }
  bool number_integer(number_integer_t) override { return member_value(std::nullopt); }
  // Digits only and at most 2^64 - 1: larger integers arrive as floats.
  bool number_unsigned(number_unsigned_t value) override { return member_value(static_cast<Pid>(value)); }
  bool number_float(number_float_t, const string_t&) override { return member_value(std::nullopt); }
  bool string(string_t&) override { return member_value(std::nullopt); }
  bool binary(binary_t&) override { return member_value(std::nullopt); }
  bool start_object(std::size_t) override {
    if (depth_ == 0) top_is_object_ = true;
    member_value(std::nullopt);
    ++depth_;
    return true;
  }
  bool key(string_t& name) override {
    if (depth_ == 1) in_pid_member_ = name == "pid";
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    member_value(std::nullopt);
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
    // Two of its errors are texts the readiness file's rules accept: lone
    // surrogate escapes, and numbers beyond the range of a double.
    const std::string_view what = error.what();
    departed_ = error.id == 406 || what.find("surrogate") != std::string_view::npos;
    return false;
  }
  // Whether parsing stopped where nlohmann departs from the rules.
  bool departed() const { return departed_; }

 private:
  bool member_value(std::optional<Pid> value) {
    if (depth_ == 1 && in_pid_member_) pid_ = value;
    return true;
  }

  std::size_t depth_ = 0;
  bool top_is_object_ = false;
  bool in_pid_member_ = false;
  std::optional<Pid> pid_;
  bool departed_ = false;
};

struct IndependentReading {
  bool applies = true;
  std::optional<Pid> pid;
};

// What nlohmann does differently from the readiness file's rules, each settled by
// the rules: it skips a leading byte-order mark and it stops at a NUL as if
// the input ended there, both of which make a readiness file invalid; and it
// rejects lone surrogate escapes and numbers beyond a double, after which it
// tells nothing about the rest, so such texts are not compared.
IndependentReading read_independently(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos) return {};
  TopLevelPid handler;
  if (!Json::sax_parse(text.begin(), text.end(), &handler, Json::input_format_t::json, true)) {
    return {!handler.departed(), std::nullopt};
  }
  return {true, handler.pid()};
}

// The text in pieces of 1 to 16 bytes, their sizes drawn from a generator
// seeded by the text itself, so that a failing input replays exactly.
class RandomPieces final : public harness::ChunkSource {
 public:
  explicit RandomPieces(std::string_view text) : rest_(text) {
    for (const char c : text) state_ = (state_ ^ static_cast<unsigned char>(c)) * 0x100000001B3u;
  }

  std::string_view next_chunk() noexcept override {
    state_ = state_ * 6364136223846793005u + 1442695040888963407u;
    const std::string_view chunk = rest_.substr(0, 1 + (state_ >> 33) % 16);
    rest_.remove_prefix(chunk.size());
    return chunk;
  }

 private:
  std::string_view rest_;
  std::uint64_t state_ = 0xCBF29CE484222325u;
};

std::optional<Pid> parse_in_random_pieces(std::string_view text) {
  RandomPieces pieces(text);
  return harness::parse_ready_pid(pieces);
}

[[noreturn]] void disagree(const char* what, std::string_view text) {
  std::fprintf(stderr, "parse_ready_pid disagrees: %s (%zu bytes)\n", what, text.size());
  std::abort();
}

void compare_with_independent_reading(std::string_view text, std::optional<Pid> pid, const char* what) {
  const IndependentReading independent = read_independently(text);
  if (independent.applies && pid != independent.pid) disagree(what, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<Pid> pid = harness::parse_ready_pid(text);
  compare_with_independent_reading(text, pid, "the text");
  if (parse_in_random_pieces(text) != pid) disagree("the text in pieces", text);

  if (pid) {
    // Whitespace after the object changes nothing; anything else spoils it.
    std::string extended(text);
    extended += " \t\r\n";
    if (harness::parse_ready_pid(extended) != pid) disagree("trailing whitespace", text);
    extended += ',';
    if (harness::parse_ready_pid(extended)) disagree("trailing comma", text);
    if (harness::parse_ready_pid("\xEF\xBB\xBF" + std::string(text))) disagree("byte-order mark", text);
  }

  // The text as the value of a further member: the parser's general path for
  // any value, where the top-level path above sees mostly objects.
  const std::string wrapped = "{\"pid\": 812, \"x\": " + std::string(text) + "}";
  const std::optional<Pid> wrapped_pid = harness::parse_ready_pid(wrapped);
  compare_with_independent_reading(wrapped, wrapped_pid, "the text as a member's value");
  if (parse_in_random_pieces(wrapped) != wrapped_pid) disagree("the text as a member's value, in pieces", wrapped);
  return 0;
}
