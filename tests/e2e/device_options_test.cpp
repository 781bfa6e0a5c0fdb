// Options of the UsbDisconnect and EthernetDisconnect triggers, through the
// binary. No namespace needed: these names exist on no machine.
#include <algorithm>
#include <memory>

#include <gtest/gtest.h>

#include "e2e/harness.h"

namespace haltwatch::testing {
namespace {

const char kFired[] = "Execute Stage 1\nPrint action fires. Message: gone\n";
const char kAbsentDisk[] = "haltwatch-test-absent-disk";
const char kAbsentInterface[] = "hw-absent0";
const char kAbsentInterfaceError[] =
    "open /sys/class/net/hw-absent0/operstate: no such file or directory\n";

std::string Entry(const std::string& type, const std::string& options,
                  const std::string& actions = R"({"type":"Print","options":{"message":"gone"}})") {
  std::string e = R"([{"type":")" + type + "\"";
  if (!options.empty()) e += R"(,"options":)" + options;
  return e + R"(,"actions":[)" + actions + "]}]";
}

RunResult RunConfig(const std::string& config) {
  TempDir dir;
  RunOptions o;
  o.timeout_seconds = 10;
  return RunHaltwatch({"-c", dir.Write("c.json", config)}, o);
}

TEST(DeviceOptions, MissingOrEmptyNameIsAnOptionError) {
  // An unknown action type as well: the name is checked before any action is built.
  const std::string bad_action = R"({"type":"NoSuchAction","options":{}})";
  for (const auto& [type, key] :
       {std::pair<std::string, std::string>{"UsbDisconnect", "deviceName"},
        {"EthernetDisconnect", "interfaceName"}}) {
    const std::string expected =
        "Error during config parsing: option " + key + " could not be parsed.\n";
    for (const std::string& options :
         {std::string("{}"), std::string("null"), R"({")" + key + R"(":""})",
          R"({")" + key + R"(":null})", std::string(R"({"waitTillConnected":false})"),
          R"({")" + key + R"(":"x",")" + key + R"(":""})"}) {
      SCOPED_TRACE(type + " " + options);
      RunResult r = RunConfig(Entry(type, options, bad_action));
      EXPECT_EQ(r.out, expected);
      EXPECT_EQ(r.err, "");
    }
  }
}

TEST(DeviceOptions, DecodingErrorsComeFromTheReaderUnchanged) {
  struct Case {
    std::string type;
    std::string options;
    std::string starts;
    std::string ends;
  } cases[] = {
      {"UsbDisconnect", R"({"deviceName":"x","waitTillConnected":"true"})", "type error at ",
       "waitTillConnected: expected true or false, found JSON string\n"},
      {"EthernetDisconnect", R"({"interfaceName":"x","waitTillConnected":"true"})",
       "type error at ", "waitTillConnected: expected true or false, found JSON string\n"},
      {"UsbDisconnect", R"({"deviceName":5})", "type error at ",
       "deviceName: expected a string, found JSON number 5\n"},
      {"EthernetDisconnect", R"({"interfaceName":["eth0"]})", "type error at ",
       "interfaceName: expected a string, found JSON array\n"},
      // No options member: the reader's error for empty input.
      {"UsbDisconnect", "", "syntax error at ", "unexpected end of input\n"},
      {"EthernetDisconnect", "", "syntax error at ", "unexpected end of input\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.options);
    RunResult r = RunConfig(Entry(c.type, c.options));
    EXPECT_EQ(r.out.rfind(c.starts, 0), 0u) << r.out;
    ASSERT_GE(r.out.size(), c.ends.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - c.ends.size()), c.ends);
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  }
}

TEST(DeviceOptions, ActionErrorIsReturnedUnchanged) {
  for (const std::string& entry :
       {Entry("UsbDisconnect", R"({"deviceName":"x"})", R"({"type":"NoSuchAction"})"),
        Entry("EthernetDisconnect", R"({"interfaceName":"x"})", R"({"type":"NoSuchAction"})")}) {
    RunResult r = RunConfig(entry);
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
       R"({"DeviceName":")" + std::string(kAbsentDisk) + R"(","WAITTILLCONNECTED":false})", kFired},
      {"UsbDisconnect",
       R"({"devicename":")" + std::string(kAbsentDisk) + R"(","WaitTillConnected":false})", kFired},
      {"EthernetDisconnect",
       R"({"InterfaceName":")" + std::string(kAbsentInterface) + R"(","WAITTILLCONNECTED":false})",
       std::string(kAbsentInterfaceError) + kFired},
      {"EthernetDisconnect",
       R"({"INTERFACENAME":")" + std::string(kAbsentInterface) + R"(","waittillconnected":false})",
       std::string(kAbsentInterfaceError) + kFired},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    RunResult r = RunConfig(Entry(c.type, c.options));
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
                                      Entry(cases[i].type, cases[i].options));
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
