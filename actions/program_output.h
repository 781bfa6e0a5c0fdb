// Running a program for Command and ShellScript: both print what it wrote, in
// one piece, or the error that kept it from ending well.
#ifndef HALTWATCH_ACTIONS_PROGRAM_OUTPUT_H_
#define HALTWATCH_ACTIONS_PROGRAM_OUTPUT_H_

#include <string>
#include <vector>

#include "actions/actions.h"

namespace haltwatch::actions {

// Runs `program` with `args` to its end. On success prints its output
// followed by one line end and sends the empty error; otherwise prints the
// error on a line of its own (dropping any output) and sends it.
void RunAndPrintOutput(const std::string& program, const std::vector<std::string>& args,
                       ActionResultChan chan);

}  // namespace haltwatch::actions

#endif  // HALTWATCH_ACTIONS_PROGRAM_OUTPUT_H_
