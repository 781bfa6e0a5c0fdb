// How Command and ShellScript end: both print what their program wrote, in
// one piece, or the error that kept it from ending well.
#ifndef HALTWATCH_ACTIONS_PROGRAM_OUTPUT_H_
#define HALTWATCH_ACTIONS_PROGRAM_OUTPUT_H_

#include "platform/error.h"
#include "platform/program_run.h"

namespace haltwatch::actions {

// On success prints the output followed by one line end (and, when the
// bounds cut it, "Output cut short: N bytes left out") and returns the empty
// error; otherwise prints the error on a line of its own (dropping any
// output) and returns it.
platform::Error PrintProgramEnd(platform::ProgramEnd end);

}  // namespace haltwatch::actions

#endif  // HALTWATCH_ACTIONS_PROGRAM_OUTPUT_H_
