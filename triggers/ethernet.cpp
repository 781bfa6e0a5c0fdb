#include "triggers/ethernet.h"

#include <cstring>

#include "platform/clock.h"
#include "platform/file.h"
#include "platform/json.h"
#include "platform/output.h"

namespace haltwatch::triggers {
namespace {

std::string OperstatePath(const std::string& name) {
  return "/sys/class/net/" + name + "/operstate";
}

// Only the first four bytes decide, so that is all we keep; the read goes on
// to the end of the file so that a failing read is still seen.
platform::Error ReadLink(const std::string& path, bool* up) {
  char head[4];
  size_t kept = 0;
  if (platform::Error err = platform::ReadFilePrefix(path, head, sizeof head, &kept)) return err;
  *up = !(kept == sizeof head && std::memcmp(head, "down", sizeof head) == 0);
  return {};
}

bool LinkUp(const std::string& path) {
  bool up = false;
  if (platform::Error err = ReadLink(path, &up)) {
    platform::PrintLine(err.message());
    return false;
  }
  return up;
}

}  // namespace

bool isEthernetConnected(const std::string& name) { return LinkUp(OperstatePath(name)); }

platform::Error LinkState(const std::string& name, bool* up) {
  return ReadLink(OperstatePath(name), up);
}

platform::Result<std::unique_ptr<EthernetDisconnect>> CreateEthernetDisconnect(
    const config::KillSwitchConfig& config) {
  auto t = std::make_unique<EthernetDisconnect>();
  // Set before decoding so that only a present key changes it.
  t->WaitTillConnected = true;
  if (platform::Error err = platform::DecodeObject(config.Options, t->OptionFields())) {
    return err;
  }
  if (t->InterfaceName.empty()) {
    return platform::Error(config::OptionMissingError{"interfaceName"});
  }
  auto staged = actions::NewAction(config.Actions);
  if (!staged.ok()) return staged.error();
  t->action = std::move(staged).value();
  return t;
}

platform::Result<std::unique_ptr<Trigger>> EthernetDisconnect::Create(
    const config::KillSwitchConfig& config) const {
  auto t = CreateEthernetDisconnect(config);
  if (!t.ok()) return t.error();
  return std::unique_ptr<Trigger>(std::move(t).value());
}

void EthernetDisconnect::Listen() {
  // Built once: the poll loop below runs for days and must not allocate.
  const std::string path = OperstatePath(InterfaceName);
  if (WaitTillConnected) {
    while (!LinkUp(path)) platform::SleepNanos(platform::kNanosPerSecond);
  }
  while (LinkUp(path)) platform::SleepNanos(platform::kNanosPerSecond);
  actions::Fire(*action);
}

std::string EthernetDisconnect::GetDescription() const {
  return "Triggers if Ethernetcable is disconnected.";
}

std::string EthernetDisconnect::GetExample() const {
  return R"({"type": "EthernetDisconnect", "options": {"interfaceName": "eth0", "waitTillConnected": true}, "actions": []})";
}

std::vector<platform::Field> EthernetDisconnect::OptionFields() {
  return {platform::BoolField("waitTillConnected", &WaitTillConnected),
          platform::StringField("interfaceName", &InterfaceName)};
}

std::string EthernetDisconnect::GetName() const { return "EthernetDisconnect"; }

std::vector<config::ConfigOption> EthernetDisconnect::GetOptions() const {
  return {
      {"waitTillConnected", "bool", "Only trigger when device was connected before", "true"},
      {"interfaceName", "string", "Name of ethernet adapter", "\"\""},
  };
}

}  // namespace haltwatch::triggers
