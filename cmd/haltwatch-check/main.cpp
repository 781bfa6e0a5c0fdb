// haltwatch-check: tells whether configuration files would build, without
// arming anything. Every entry of every file is built exactly as haltwatch
// builds it (trigger, options, all actions); Listen is never called, so no
// timer runs, no device is watched and no action fires.
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config.h"
#include "platform/file.h"
#include "platform/output.h"
#include "triggers/triggers.h"

namespace haltwatch {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitBroken = 1;
constexpr int kExitUsage = 2;

constexpr std::string_view kUsage =
    "Usage: haltwatch-check FILE...\n"
    "Builds every entry of each configuration FILE as haltwatch would, without\n"
    "arming any trigger. Prints one line per file that cannot be read or decoded\n"
    "and per entry that cannot be built; exits 0 when everything builds, 1\n"
    "otherwise.\n";

// Checks one file; returns whether every entry of it builds.
bool CheckFile(const std::string& path) {
  auto text = platform::ReadWholeFile(path);
  if (!text.ok()) {
    platform::PrintLine(path + ": " + text.error().message());
    return false;
  }
  auto entries = config::DecodeConfig(text.value());
  if (!entries.ok()) {
    platform::PrintLine(path + ": " + entries.error().message());
    return false;
  }
  // Unlike haltwatch, go on after a broken entry: the user wants all of them.
  bool ok = true;
  size_t position = 0;
  for (const config::KillSwitchConfig& entry : entries.value()) {
    ++position;
    auto trigger = triggers::NewTrigger(entry);
    if (!trigger.ok()) {
      platform::PrintLine(path + ": entry " + std::to_string(position) + ": " +
                          trigger.error().message());
      ok = false;
    }
  }
  return ok;
}

int Run(int argc, char** argv) {
  platform::PrepareStandardStreams();

  std::vector<std::string> files;
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (!options_done && arg == "--") {
      options_done = true;
    } else if (!options_done && (arg == "-h" || arg == "-help" || arg == "--help")) {
      platform::Print(kUsage);
      return kExitOk;
    } else if (!options_done && arg.size() > 1 && arg[0] == '-') {
      platform::PrintError("haltwatch-check: unknown option " + arg + "\n" + std::string(kUsage));
      return kExitUsage;
    } else {
      files.push_back(std::move(arg));
    }
  }
  if (files.empty()) {
    platform::PrintError(kUsage);
    return kExitUsage;
  }

  bool all_ok = true;
  for (const std::string& file : files) {
    if (!CheckFile(file)) all_ok = false;
  }
  return all_ok ? kExitOk : kExitBroken;
}

}  // namespace
}  // namespace haltwatch

int main(int argc, char** argv) {
  try {
    return haltwatch::Run(argc, argv);
  } catch (const std::exception& e) {
    haltwatch::platform::PrintLine(std::string("haltwatch-check: internal error: ") + e.what());
  } catch (...) {
    haltwatch::platform::PrintLine("haltwatch-check: internal error");
  }
  return 70;
}
