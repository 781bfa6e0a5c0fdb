// Programs that run another program named among their own arguments (nice,
// timeout, env, sudo, a shell given a script, ...): one table, each
// wrapper's own options parsed as it parses them, so that what it runs gets
// every check a Command's program gets.
#ifndef HALTWATCH_CMD_HALTWATCH_CHECK_WRAPPERS_H_
#define HALTWATCH_CMD_HALTWATCH_CHECK_WRAPPERS_H_

#include <optional>
#include <string>
#include <vector>

namespace haltwatch::check {

struct Wrapped {
  enum Kind {
    kProgram,  // words[0] is a program, looked up on PATH, words[1..] its arguments
    kScript,   // words[0] is a file that the shell reads
    kNothing,  // the wrapper runs no program here (a pid, a shell string, an unparsable line)
  };
  Kind kind = kNothing;
  std::string wrapper;  // its name as the lines show it ("timeout")
  std::vector<std::string> words;
  // The PATH the program is looked up on when the wrapper sets one (env
  // PATH=..., env -i, sudo's secure_path), and how the lines name it.
  std::optional<std::string> path;
  std::string path_label;
};

// What `words` (a program and its arguments) run when words[0] is a wrapper
// of the table; none when it is no wrapper.
std::optional<Wrapped> Unwrap(const std::vector<std::string>& words,
                              const std::optional<std::string>& path);

}  // namespace haltwatch::check

#endif  // HALTWATCH_CMD_HALTWATCH_CHECK_WRAPPERS_H_
