#include "actions/program_output.h"

#include "platform/output.h"

namespace haltwatch::actions {

platform::Error PrintProgramEnd(platform::ProgramEnd end) {
  if (end.error) {
    platform::PrintLine(end.error.message());
    return std::move(end.error);
  }
  // The output can be huge: its line end goes out with it, without a copy.
  platform::PrintBuffer(std::move(end.output), "\n");
  return {};
}

}  // namespace haltwatch::actions
