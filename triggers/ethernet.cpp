#include "triggers/ethernet.h"

#include <cstring>

#include "platform/file.h"
#include "platform/output.h"

namespace haltwatch::triggers {
const config::Description<EthernetDisconnect> EthernetDisconnect::kDescription{
    "EthernetDisconnect",
    "Triggers if Ethernetcable is disconnected.",
    R"({"type": "EthernetDisconnect", "options": {"interfaceName": "eth0", "waitTillConnected": true}, "actions": []})",
    {
        kWaitTillConnected<EthernetDisconnect>,
        {"interfaceName", &EthernetDisconnect::InterfaceName, "", "Name of ethernet adapter",
         "\"\"", config::kRequired},
    },
    // Building's last step.
    [](EthernetDisconnect&, platform::Error decoded) -> platform::Error { return decoded; },
};

// Only the first four bytes decide, so that is all we keep; the read goes on
// to the end of the file so that a failing read is still seen.
platform::Error LinkState(const std::string& root, const std::string& name, bool* up) {
  char head[4];
  size_t kept = 0;
  const std::string& path = DevicePath(root, "/sys/class/net/", name, "/operstate");
  if (platform::Error err = platform::ReadFilePrefix(path, head, sizeof head, &kept)) return err;
  *up = !(kept == sizeof head && std::memcmp(head, "down", sizeof head) == 0);
  return {};
}

bool isEthernetConnected(const std::string& root, const std::string& name) {
  bool up = false;
  if (platform::Error err = LinkState(root, name, &up)) {
    platform::PrintLine(err.message());
    return false;
  }
  return up;
}

}  // namespace haltwatch::triggers
