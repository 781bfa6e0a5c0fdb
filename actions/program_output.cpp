#include "actions/program_output.h"

#include <string>

#include "platform/output.h"

namespace haltwatch::actions {

platform::Error PrintProgramEnd(platform::ProgramEnd end) {
  if (end.error) {
    platform::PrintLine(end.error.message());
    return std::move(end.error);
  }
  // The output can be large: its line end goes out with it, without a copy.
  if (end.left_out == 0) {
    platform::PrintBuffer(std::move(end.output), "\n");
  } else {
    platform::PrintBuffer(
        std::move(end.output),
        "\nOutput cut short: " + std::to_string(end.left_out) + " bytes left out\n");
  }
  return {};
}

}  // namespace haltwatch::actions
