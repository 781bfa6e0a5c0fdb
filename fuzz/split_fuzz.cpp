// Fuzzes splitCommandString against a word splitter of our own: the words
// hold no white space, none is empty, and joined they give back every byte
// of the text that is not white space, in order.
#include <cstdint>
#include <string>
#include <vector>

#include "actions/unix_command.h"
#include "fuzz/fuzz_util.h"

namespace haltwatch::fuzz {
namespace {

// Unicode's White_Space property.
bool IsWhiteSpace(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    size_t n = DecodeUtf8(text, i, &cp);
    if (n != 0 && IsWhiteSpace(cp)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      if (n == 0) n = 1;  // not UTF-8: an ordinary byte of its word
      word.append(text.substr(i, n));
    }
    i += n;
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

}  // namespace
}  // namespace haltwatch::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace haltwatch;
  actions::Command command;
  command.Command.assign(reinterpret_cast<const char*>(data), size);
  actions::Command::Split got = command.splitCommandString();
  std::vector<std::string> want = fuzz::Words(command.Command);
  const std::string shown = fuzz::Escape(command.Command);

  if (want.empty()) {
    FUZZ_CHECK(got.error && got.error.message() == "Command is empty", shown);
    return 0;
  }
  FUZZ_CHECK(!got.error, shown + ": " + got.error.message());
  FUZZ_CHECK(got.program == want[0], shown + " program " + fuzz::Escape(got.program));
  FUZZ_CHECK(got.arguments.size() == want.size() - 1, shown);
  for (size_t i = 0; i < got.arguments.size(); ++i) {
    FUZZ_CHECK(got.arguments[i] == want[i + 1],
               shown + " argument " + std::to_string(i) + " " + fuzz::Escape(got.arguments[i]));
  }
  return 0;
}
