#include "actions/program_output.h"

#include "platform/output.h"
#include "platform/process.h"

namespace haltwatch::actions {

void RunAndPrintOutput(const std::string& program, const std::vector<std::string>& args,
                       ActionResultChan chan) {
  platform::Result<platform::ByteBuffer> out = platform::RunCollect(program, args);
  if (!out.ok()) {
    platform::PrintLine(out.error().message());
    chan->Send(out.error());
    return;
  }
  // The output can be huge: its line end goes out with it, without a copy.
  platform::PrintBuffer(std::move(out).value(), "\n");
  chan->Send({});
}

}  // namespace haltwatch::actions
