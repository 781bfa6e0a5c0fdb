// A small command-line switch parser: one or two dashes, an attached value
// after '=', on/off switches, a text switch that takes the next argument, and
// a help switch. Messages and the help text go to standard error.
#ifndef HALTWATCH_PLATFORM_FLAGS_H_
#define HALTWATCH_PLATFORM_FLAGS_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace haltwatch::platform {

class FlagSet {
 public:
  enum class Outcome { kOk, kHelp, kError };

  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  void String(std::string name, std::string* out, std::string usage);
  void Bool(std::string name, bool* out, std::string usage);

  // Scans `args` (the arguments after the program name). On kHelp the help
  // text, on kError the message and the help text, were written to standard
  // error. `rest` receives the arguments left alone.
  Outcome Parse(const std::vector<std::string>& args, std::vector<std::string>* rest = nullptr);

  // "Usage of PROGRAM:\n" and one entry per switch, in order of name.
  std::string Usage() const;

  // Writes `message`, a newline and the help text, as a parse failure does;
  // for the caller's own refusals of what Parse left. Returns kError.
  Outcome Fail(const std::string& message) const;

  // Sends the messages and the help text to `sink` instead of standard
  // error (the fuzz target collects them).
  void SetOutput(std::function<void(std::string_view)> sink) { sink_ = std::move(sink); }

 private:
  struct Flag {
    std::string name;
    bool is_bool;
    std::string* text;
    bool* on;
    std::string usage;
  };
  void Write(std::string_view text) const;
  Flag* Find(std::string_view name);

  std::string program_;
  std::vector<Flag> flags_;
  std::function<void(std::string_view)> sink_;
};

}  // namespace haltwatch::platform

#endif  // HALTWATCH_PLATFORM_FLAGS_H_
