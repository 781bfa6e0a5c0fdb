// What the kernel does with a file it is asked to run: a regular file with
// an execute bit, on a mount that allows it, that is a #! script (whose
// interpreter runs next) or an ELF for this machine (whose loader must be
// there), or that a binfmt_misc handler takes. Read only, nothing started.
#ifndef HALTWATCH_CMD_HALTWATCH_CHECK_EXECUTABLES_H_
#define HALTWATCH_CMD_HALTWATCH_CHECK_EXECUTABLES_H_

#include <optional>
#include <string>
#include <string_view>

#include "cmd/haltwatch-check/finding.h"

namespace haltwatch::check {

// What runs the file next.
struct Examined {
  Findings found;  // about the file itself
  // A #! line's interpreter and its one optional argument, as the kernel
  // cuts them.
  std::optional<std::string> interpreter;
  std::optional<std::string> argument;
  // An ELF's loader (its PT_INTERP), or a binfmt_misc handler's program.
  std::string loader;
};

// Examines the file at `path` (found on PATH, or given with a folder), that
// exists. `shown` names it in the lines ("command \"x\": program \"x\"").
Examined Examine(const std::string& path, const std::string& shown);

// The interpreter and argument of the #! line that starts `head`, cut as
// the kernel cuts them (fs/binfmt_script.c); false when it would find no
// interpreter there.
bool CutInterpreterLine(std::string_view head, std::string* interpreter,
                        std::optional<std::string>* argument);

// When `path` lies on a noexec mount: "a noexec mount (MOUNT POINT)", as
// the lines name it; else "".
std::string NoExecMount(const std::string& path);

}  // namespace haltwatch::check

#endif  // HALTWATCH_CMD_HALTWATCH_CHECK_EXECUTABLES_H_
