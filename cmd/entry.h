// What the two programs' entry points share: their exit statuses, and main's
// last line of defence, which turns an exception that reaches it into one
// reported line and a status of its own.
#ifndef HALTWATCH_CMD_ENTRY_H_
#define HALTWATCH_CMD_ENTRY_H_

#include <exception>
#include <string>

#include "platform/output.h"

namespace haltwatch::cmd {

inline constexpr int kExitOk = 0;
// haltwatch: a configuration that cannot be read, decoded or built, or a
// failed action; haltwatch-check: a problem found.
inline constexpr int kExitFailed = 1;
// A switch error or a stray argument.
inline constexpr int kExitUsage = 2;
// An exception reached main (EX_SOFTWARE).
inline constexpr int kExitInternalError = 70;

// Runs `run`; an exception that escapes it is printed as "PROGRAM: internal
// error: WHAT" on standard output and ends with kExitInternalError.
inline int RunMain(const char* program, int (*run)(int, char**), int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    platform::PrintLine(std::string(program) + ": internal error: " + e.what());
  } catch (...) {
    platform::PrintLine(std::string(program) + ": internal error");
  }
  return kExitInternalError;
}

}  // namespace haltwatch::cmd

#endif  // HALTWATCH_CMD_ENTRY_H_
