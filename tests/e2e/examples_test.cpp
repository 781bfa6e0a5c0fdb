// The shipped example configurations, run as a user would try them first: in
// test-run mode, with fake programs first on PATH that record any call.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace haltwatch::testing {
namespace {

// Checks the example configurations against exact test-run output, the wipe script against real
// scratch folders, and the README against the directory listing. Each configuration is read from
// the source tree, has its waits zeroed, is written to a scratch folder and is run from there with
// fake programs on PATH. The wipe tests share a fixture that runs the script through the shell and
// then inspect what is left on disk. The tests read the examples in place through this path and
// write only to scratch folders.
const std::string kExamples = std::string(HALTWATCH_SOURCE_DIR) + "/examples";

// The examples wait as long as real use needs (minutes); the test sets every
// "duration" to 0 and returns the first one as shipped.
std::string WithoutWaiting(const std::string& json, long long* shipped) {
  *shipped = -1;
  // Text is copied in pieces: `done` marks the end of what has been handled, and the tail is added
  // on return. For `"duration": 60,` the piece up to the 6 is copied, a 0 is added, `done` moves
  // to the comma and `*shipped` becomes 60.
  std::string out;
  size_t done = 0;
  const std::string key = "\"duration\"";
  for (size_t at = json.find(key); at != std::string::npos; at = json.find(key, at)) {
    size_t p = at + key.size();
    while (p < json.size() && (json[p] == ' ' || json[p] == ':')) ++p;
    size_t digits = p;
    while (digits < json.size() && std::isdigit(static_cast<unsigned char>(json[digits]))) ++digits;
    // A value that does not start with a digit is left as it stands, since `done` does not move
    // and the text goes out with the next piece.
    if (digits > p) {
      // Starting at -1 lets a first duration of 0 count as found, so a later one does not replace
      // it.
      if (*shipped < 0) *shipped = std::stoll(json.substr(p, digits - p));
      out += json.substr(done, p - done) + "0";
      done = digits;
    }
    // Resuming past the value guarantees progress; searching again from the key would find the
    // same key forever.
    at = digits;
  }
  return out + json.substr(done);
}

struct ExampleCase {
  const char* file;
  std::vector<std::string> fakes;  // programs the example names
  // The 0 after "TimeOut listens" is the rewritten duration, not the shipped one.
  std::string out;                 // the whole test-run output
};

TEST(Examples, RunInTestModeWithoutRunningAnything) {
  const ExampleCase cases[] = {
      {"timer.json",
       {"shutdown"},
       "TimeOut listens\n0\nTimeOut fires\n"
       "Execute Stage 1\n"
       "Print action fire test. Message: Timer ran out: the machine powers off in one minute "
       "(cancel with: shutdown -c)\n"
       "Execute Stage 2\n"
       "shutdown -h +1\nTest Shutdown executed...\n"},
      {"lock-wipe-poweroff.json",
       {"shutdown", "loginctl"},
       "TimeOut listens\n0\nTimeOut fires\n"
       "Execute Stage 1\n"
       "Print action fire test. Message: Locking the screens, wiping the example folder "
       "/srv/haltwatch-example/secret (set yours in wipe-folder.sh), then powering off\n"
       "Execute Stage 2\n"
       "Test Executing Command:\nloginctl lock-sessions\n"
       "Execute Stage 3\n"
       "Test Executing ShellScript:\nwipe-folder.sh\n"
       "Execute Stage 4\n"
       "shutdown -h now\nTest Shutdown executed...\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string shipped = ReadFile(kExamples + "/" + c.file);
    ASSERT_FALSE(shipped.empty());
    long long duration = 0;
    TempDir dir;
    const std::string config = dir.Write(c.file, WithoutWaiting(shipped, &duration));
    // Fails for a shipped 0 and also for -1, which means that no numeric duration was found.
    EXPECT_GT(duration, 0) << "the trigger should wait as in real use";

    FakePrograms fakes(c.fakes);
    RunOptions options;
    options.env["PATH"] = fakes.path();
    options.cwd = kExamples;  // scripts are named relative to the example
    options.timeout_seconds = 15;
    RunResult r = RunHaltwatch({"-t", "-c", config}, options);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    // The log's mere existence shows that a fake was called; its content is printed only on
    // failure.
    EXPECT_FALSE(std::filesystem::exists(fakes.log())) << ReadFile(fakes.log());
  }
}

// wipe-folder.sh, run for real on scratch folders given as its argument.
class WipeFolder : public ::testing::Test {
 protected:
  RunResult Wipe(const std::string& folder) {
    RunOptions options;
    options.cwd = dir.path();
    options.timeout_seconds = 15;
    // Naming the shell explicitly means that the script's mode bits play no part here, so they
    // have a test of their own.
    return RunProgram({"/bin/sh", kExamples + "/wipe-folder.sh", folder}, options);
  }
  TempDir dir;
};

TEST_F(WipeFolder, IsExecutableAsShellScriptRequires) {
  struct stat st {};
  ASSERT_EQ(stat((kExamples + "/wipe-folder.sh").c_str(), &st), 0);
  // One execute bit of the three is enough: 0644 & 0111 is 0, while 0755 & 0111 is not.
  EXPECT_NE(st.st_mode & 0111, 0u);
}

TEST_F(WipeFolder, EmptiesTheFolderAndTouchesNothingOutside) {
  const std::string secret = dir.path() + "/secret";
  dir.Write("secret/a.txt", "a");
  dir.Write("secret/.hidden", "h");
  dir.Write("secret/sub/deeper/c.bin", std::string(10000, 'c'));
  dir.Write("secret/with space/d", "d");
  const std::string outside = dir.Write("outside.txt", "keep me");
  const std::string hard_target = dir.Write("hard-target.txt", "keep me too");
  ASSERT_EQ(symlink(outside.c_str(), (secret + "/link-to-file").c_str()), 0);
  // This link leads back to the parent of the secret folder, so a wipe that followed it would
  // reach the files outside.
  ASSERT_EQ(symlink(dir.path().c_str(), (secret + "/link-to-folder").c_str()), 0);
  // A hard link shares its data with the target: removing the name leaves the target whole, but
  // overwriting or truncating through it would destroy the target's text.
  ASSERT_EQ(link(hard_target.c_str(), (secret + "/hard-link").c_str()), 0);

  RunResult r = Wipe(secret);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // Must hold before the next check, because is_empty throws when the path does not exist. The
  // folder itself has to survive the wipe.
  ASSERT_TRUE(std::filesystem::is_directory(secret));
  EXPECT_TRUE(std::filesystem::is_empty(secret));
  EXPECT_EQ(ReadFile(outside), "keep me");
  EXPECT_EQ(ReadFile(hard_target), "keep me too");
}

TEST_F(WipeFolder, RefusesWhatIsNotAFolderOfItsOwn) {
  dir.Write("target/canary", "alive");
  ASSERT_EQ(symlink((dir.path() + "/target").c_str(), (dir.path() + "/link").c_str()), 0);
  // The script runs with the scratch folder as its working directory, so this relative name does
  // resolve, and the refusal cannot come from a missing folder.
  dir.Write("relative/canary", "alive");
  struct Case {
    const char* name;
    std::string folder;
    int status;
  };
  const Case cases[] = {
      {"relative folder", "relative", 2},
      {"missing folder", dir.path() + "/missing", 1},
      {"link to a folder", dir.path() + "/link", 1},
      {"a file", dir.path() + "/target/canary", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = Wipe(c.folder);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    // Both canaries are read after each case. This one is reached through the link in one case and
    // named directly in another.
    EXPECT_EQ(ReadFile(dir.path() + "/target/canary"), "alive");
    EXPECT_EQ(ReadFile(dir.path() + "/relative/canary"), "alive");
  }
}

TEST(Examples, EachFileHasItsLineInTheReadme) {
  const std::string readme = ReadFile(std::string(HALTWATCH_SOURCE_DIR) + "/README.md");
  // The surrounding newlines make the heading match only as a whole line.
  const auto section = readme.find("\n## Examples\n");
  ASSERT_NE(section, std::string::npos);
  // Drops what precedes the heading, so an earlier mention of a file does not count; the text kept
  // runs to the end of the README.
  const std::string examples = readme.substr(section);
  // The listing is not recursive, but a subfolder would itself need a mention.
  for (const auto& entry : std::filesystem::directory_iterator(kExamples)) {
    const std::string name = entry.path().filename().string();
    EXPECT_NE(examples.find("examples/" + name), std::string::npos) << name;
  }
}

}  // namespace
}  // namespace haltwatch::testing
