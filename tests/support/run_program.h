// Runners for tests: one program started and waited for with the system's
// spawner and clock, its output sent to /dev/null (RunPlain) or given back
// (RunCollect). A refused start is the error at once.
#ifndef HALTWATCH_TESTS_SUPPORT_RUN_PROGRAM_H_
#define HALTWATCH_TESTS_SUPPORT_RUN_PROGRAM_H_

#include <string>
#include <vector>

#include "platform/buffer.h"
#include "platform/error.h"

namespace haltwatch::test_support {

platform::Error RunPlain(const std::string& program, const std::vector<std::string>& args);
platform::Result<platform::ByteBuffer> RunCollect(const std::string& program,
                                                  const std::vector<std::string>& args);

}  // namespace haltwatch::test_support

#endif  // HALTWATCH_TESTS_SUPPORT_RUN_PROGRAM_H_
