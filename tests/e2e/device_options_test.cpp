// Options of the UsbDisconnect and EthernetDisconnect triggers, through the
// binary. No namespace needed: these names exist on no machine.
#include <memory>

#include <gtest/gtest.h>

#include "e2e/harness.h"

namespace haltwatch::testing {
namespace {

const char kAbsentDisk[] = "haltwatch-test-absent-disk";
const char kAbsentInterface[] = "hw-absent0";
const char kAbsentInterfaceError[] =
    "open /sys/class/net/hw-absent0/operstate: no such file or directory\n";

RunResult RunBriefly(const std::string& config) { return RunConfig(config, {}, Within(10)); }

// Their option errors are rows of the table in bad_input_test.cpp.
TEST(DeviceOptions, ActionErrorIsReturnedUnchanged) {
  for (const std::string& entry :
       {Entry("UsbDisconnect", R"({"deviceName":"x"})", R"([{"type":"NoSuchAction"}])"),
        Entry("EthernetDisconnect", R"({"interfaceName":"x"})", R"([{"type":"NoSuchAction"}])")}) {
    RunResult r = RunBriefly("[" + entry + "]");
    EXPECT_EQ(r.out, "Error parsing config: Action with type NoSuchAction does not exists\n");
  }
}

// waitTillConnected false fires at once on an absent device, so a key that
// was not matched shows as a wait (or as a missing name).
TEST(DeviceOptions, KeysMatchIgnoringCase) {
  struct Case {
    std::string type;
    std::string options;
    std::string out;
  } cases[] = {
      {"UsbDisconnect",
       R"({"DeviceName":")" + std::string(kAbsentDisk) + R"(","WAITTILLCONNECTED":false})",
       kGonePrinted},
      {"UsbDisconnect",
       R"({"devicename":")" + std::string(kAbsentDisk) + R"(","WaitTillConnected":false})",
       kGonePrinted},
      {"EthernetDisconnect",
       R"({"InterfaceName":")" + std::string(kAbsentInterface) + R"(","WAITTILLCONNECTED":false})",
       std::string(kAbsentInterfaceError) + kGonePrinted},
      {"EthernetDisconnect",
       R"({"INTERFACENAME":")" + std::string(kAbsentInterface) + R"(","waittillconnected":false})",
       std::string(kAbsentInterfaceError) + kGonePrinted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    RunResult r = RunBriefly(GoneConfig(c.type, c.options));
    EXPECT_EQ(r.out, c.out);
    EXPECT_FALSE(r.timed_out);
  }
}

// The default is true, and only a JSON false turns it off: an absent device
// then keeps the trigger waiting (silently for a disk, printing the read error
// once a second for an interface) instead of firing.
TEST(DeviceOptions, WaitTillConnectedDefaultsToTrue) {
  const std::string disk = kAbsentDisk;
  const std::string iface = kAbsentInterface;
  struct Case {
    std::string type;
    std::string options;
    std::string out;  // after about 1.5 s
  } cases[] = {
      {"UsbDisconnect", R"({"deviceName":")" + disk + R"("})", ""},
      {"UsbDisconnect", R"({"deviceName":")" + disk + R"(","waitTillConnected":null})", ""},
      {"UsbDisconnect",
       R"({"waitTillConnected":false,"deviceName":")" + disk + R"(","waitTillConnected":true})",
       ""},
      {"EthernetDisconnect", R"({"interfaceName":")" + iface + R"("})",
       std::string(kAbsentInterfaceError) + kAbsentInterfaceError},
      {"EthernetDisconnect", R"({"interfaceName":")" + iface + R"(","waitTillConnected":null})",
       std::string(kAbsentInterfaceError) + kAbsentInterfaceError},
  };
  TempDir dir;
  std::vector<std::unique_ptr<Background>> runs;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string cfg = dir.Write(std::string("c").append(std::to_string(i)).append(".json"),
                                      GoneConfig(cases[i].type, cases[i].options));
    runs.push_back(
        std::make_unique<Background>(std::vector<std::string>{HaltwatchBin(), "-c", cfg}));
  }
  auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].options);
    double left =
        1.5 - std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_FALSE(runs[i]->WaitForOutput("Execute", left > 0.05 ? left : 0.05)) << runs[i]->out();
    EXPECT_EQ(runs[i]->out(), cases[i].out);
  }
}

}  // namespace
}  // namespace haltwatch::testing
