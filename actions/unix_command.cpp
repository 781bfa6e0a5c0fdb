#include "actions/unix_command.h"

#include "actions/program_output.h"
#include "platform/output.h"

namespace haltwatch::actions {
namespace {

// The length of the white space character that starts at text[i], or 0.
// Every pattern starts with a byte that can never continue a UTF-8 sequence,
// so matching the encoded forms byte by byte is the same as decoding: a
// malformed byte never matches and stays in its word.
size_t WhiteSpaceAt(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) -> unsigned {
    return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0x100;
  };
  const unsigned b0 = byte(0);
  if ((b0 >= 0x09 && b0 <= 0x0D) || b0 == 0x20) return 1;
  if (b0 == 0xC2) return byte(1) == 0x85 || byte(1) == 0xA0 ? 2 : 0;  // U+0085, U+00A0
  if (b0 == 0xE1) return byte(1) == 0x9A && byte(2) == 0x80 ? 3 : 0;  // U+1680
  if (b0 == 0xE3) return byte(1) == 0x80 && byte(2) == 0x80 ? 3 : 0;  // U+3000
  if (b0 == 0xE2) {
    const unsigned b1 = byte(1), b2 = byte(2);
    // U+2000 to U+200A, U+2028, U+2029, U+202F
    if (b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) {
      return 3;
    }
    if (b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
  }
  return 0;
}

}  // namespace

const config::Description<Command> Command::kDescription{
    "Command",
    "Invoces given command using exec.",
    R"({"type": "Command", "options": {"command": "uname -a"}, "stage": 0})",
    {
        {"command", &Command::Command, "", "command to execute", "", config::kRequired},
    },
    // Building's last step.
    [](class Command& c, platform::Error decoded) -> platform::Error {
      if (decoded) return decoded;
      c.split_ = c.splitCommandString();
      c.program_ = platform::Program{c.split_.program, c.split_.arguments, true};
      // The name is the script's $1, never part of its text, so nothing in it
      // is ever run by the shell.
      c.lookup_ = platform::Program{
          "/bin/sh",
          {"-c", "command -v -- \"$1\"", "haltwatch-command-check", c.split_.program},
          false};
      c.executing_ = platform::MakeText("Executing command:  " + c.Command + "\n");
      c.testExecuting_ = platform::MakeText("Test Executing Command:\n" + c.Command + "\n");
      return {};
    },
};

Command::Split Command::splitCommandString() const {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  for (size_t i = 0; i < Command.size();) {
    if (size_t n = WhiteSpaceAt(Command, i)) {
      if (inWord) words.push_back(std::move(word));
      word.clear();
      inWord = false;
      i += n;
    } else {
      word.push_back(Command[i]);
      inWord = true;
      ++i;
    }
  }
  if (inWord) words.push_back(std::move(word));
  Split split;
  if (words.empty()) {
    split.error = platform::Error("Command is empty");
    return split;
  }
  split.program = std::move(words.front());
  split.arguments.assign(std::make_move_iterator(words.begin() + 1),
                         std::make_move_iterator(words.end()));
  return split;
}

Step Command::DryExecute() {
  platform::Print(testExecuting_);
  if (split_.error) {
    platform::Print("Error during argument parsing of command '" + Command + "'\n");
    platform::PrintLine(split_.error.message());
    return Step::Done(split_.error);
  }
  // The run refuses a NUL byte in any word; so does the test form, in the
  // run's words.
  if (platform::Error refused = platform::NulByteError(program_)) {
    platform::PrintLine(refused.message());
    return Step::Done(std::move(refused));
  }
  return Step::Run(lookup_);
}

Step Command::Execute() {
  platform::Print(executing_);
  if (split_.error) return Step::Done(split_.error);
  return Step::Run(program_);
}

platform::Error Command::Ended(bool test_run, platform::ProgramEnd end) {
  if (!test_run) return PrintProgramEnd(std::move(end));
  if (!end.error) return {};
  platform::Print("Command " + split_.program + " not found\n");
  return platform::Error("Command " + split_.program + " not found!");
}

}  // namespace haltwatch::actions
