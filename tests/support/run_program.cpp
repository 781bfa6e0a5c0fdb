/*
 * Both runners block in platform::RunToEnd until it returns; they differ in the last Program
 * field, true only where the output is wanted.
 */
#include "tests/support/run_program.h"

#include <utility>

#include "platform/clock.h"
#include "platform/process.h"
#include "platform/program_run.h"

namespace haltwatch::test_support {

platform::Error RunPlain(const std::string& program, const std::vector<std::string>& args) {
  return platform::RunToEnd(platform::Program{program, args, false}, platform::SystemSpawner(),
                            platform::SystemClock())
      .error;
}

platform::Result<platform::ByteBuffer> RunCollect(const std::string& program,
                                                  const std::vector<std::string>& args) {
  platform::ProgramEnd end = platform::RunToEnd(platform::Program{program, args, true},
                                                platform::SystemSpawner(), platform::SystemClock());
  // On an error whatever end.output holds is dropped.
  if (end.error) return end.error;
  // A member of a local is not moved by a plain return, hence std::move.
  return std::move(end.output);
}

}  // namespace haltwatch::test_support
