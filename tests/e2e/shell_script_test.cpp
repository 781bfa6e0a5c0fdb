// The ShellScript action run through the binary.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/harness.h"

namespace haltwatch::testing {
namespace {

using namespace std::string_literals;

// JsonString supplies the quotes around the path as well as any escapes, since the text before it
// ends at the colon.
std::string ScriptAction(const std::string& path) {
  return R"({"type":"ShellScript","options":{"path":)" + JsonString(path) + "}}";
}

// Both forms print this line, despite its wording. It is a char array, so two copies cannot be
// added directly: in kFailed + (kFailed + NotExecutable(p)) the parentheses make the right side a
// std::string first.
const char kFailed[] = "Test executing Shellscript Failed.\n";

// GoogleTest builds a new fixture object for each test, so scripts written by one test are not
// seen by the next.
class ShellScriptTest : public ::testing::Test {
 protected:
  // Taking options by value lets the PATH default be added without changing the caller's copy,
  // which RelativePathFromTheWorkingDirectory passes twice.
  RunResult Run(const std::string& actions, bool testRun, RunOptions options = {}) {
    // emplace leaves a PATH that the caller has already set as it is.
    options.env.emplace("PATH", "/usr/bin:/bin");
    return RunActions(actions, testRun, options);
  }

  // The test form's lines for `path` followed by `rest`.
  static std::string Tested(const std::string& path, const std::string& rest) {
    return "Test Executing ShellScript:\n" + path + "\n" + rest;
  }
  // The stage is fixed at 1 because the callers run a single action, and stages are counted by
  // position.
  static std::string NotExecutable(const std::string& path) {
    return "Error occured on Stage 1: File is not executable: " + path + "\n";
  }

  TempDir dir_;
};

// In the real form the script's output is followed by one more line end: "echo done" yields
// "done\n" and so "done\n\n", while a silent script yields "\n". The test form prints its heading
// and the path without running the script.
TEST_F(ShellScriptTest, RunsTheScriptAndPrintsItsOutputAndALineEnd) {
  struct Case {
    const char* name;
    // The python3 case shows that sh reads the file itself: "#!" is a comment to it, "import = 1"
    // fails on the dropped standard error, and the final echo still gives status 0.
    std::string script;
    // A leading "@path" stands for the script's path, known after the file is written. The case
    // with a NUL byte needs the s suffix, or the expected text would end after "a".
    std::string output;
  } cases[] = {
      {"done", "echo done\n", "done\n\n"},
      {"no output", "true\n", "\n"},
      {"no line end", "printf 'a\\000b'\n", "a\0b\n"s},
      {"interpreter line ignored", "#!/usr/bin/python3\nimport = 1\necho from sh\n", "from sh\n\n"},
      {"standard error dropped", "echo err >&2\necho ok\necho more >&2\n", "ok\n\n"},
      {"sees its path as $0", "echo \"$0\" \"$#\"\n", "@path 0\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.Write("s.sh", c.script, 0700);
    std::string output = c.output;
    // rfind with position 0 matches at the very start or not at all, so the replacement cannot
    // touch "@path" later in the output.
    if (output.rfind("@path", 0) == 0) output.replace(0, 5, path);
    ExpectFiredByTimeout(Run(ScriptAction(path), false), output);
    ExpectFiredByTimeout(Run(ScriptAction(path), true), Tested(path, ""));
  }
}

// A failure is printed twice, once bare and once in the stage's error line. With "exit 42" that is
// "exit status 42", then "Error occured on Stage 1: exit status 42"; the script's "out" is absent.
// In the signal cases $$ is the shell itself, so the shell dies of the signal rather than
// returning a status.
TEST_F(ShellScriptTest, AFailingScriptPrintsItsErrorAndDropsItsOutput) {
  struct Case {
    std::string script;
    std::string error;
  } cases[] = {
      {"echo out\necho err >&2\nexit 1\n", "exit status 1"},
      {"echo out\nexit 42\n", "exit status 42"},
      {"echo out\nkill -KILL $$\n", "signal: killed"},
      {"echo out\nkill -HUP $$\n", "signal: hangup"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const std::string path = dir_.Write("s.sh", c.script, 0755);
    ExpectFiredByTimeout(Run(ScriptAction(path), false),
                         c.error + "\nError occured on Stage 1: " + c.error + "\n");
  }
}

// One execute bit is enough, whichever of the three it is: 0654 has it for the group alone and
// 0645 for others alone, and both run although the owner lacks it. The setuid bit in 04644 does
// not count as one.
TEST_F(ShellScriptTest, ExecuteBitRules) {
  const std::string ownerOnly = dir_.Write("owner.sh", "echo owner\n", 0744);
  const std::string groupOnly = dir_.Write("group.sh", "echo group\n", 0654);
  const std::string othersOnly = dir_.Write("others.sh", "echo others\n", 0645);
  const std::string none = dir_.Write("none.sh", "echo none\n", 0644);
  const std::string setuidOnly = dir_.Write("setuid.sh", "echo setuid\n", 04644);
  const std::string target = dir_.Write("target.sh", "echo through the link\n", 0644);
  const std::string link = dir_.path() + "/link.sh";
  // Linux gives a symbolic link mode 0777 of its own, so it passes the bit test while its 0644
  // target would not. The shell then needs nothing more than to read the target.
  std::filesystem::create_symlink(target, link);
  const std::string folder = dir_.path() + "/folder";
  std::filesystem::create_directory(folder);
  ::chmod(folder.c_str(), 0711);
  struct Case {
    std::string path;
    std::string real;  // what the real form prints
    std::string test;  // what the test form prints after its first two lines
  } cases[] = {
      {ownerOnly, "owner\n\n", ""},
      {groupOnly, "group\n\n", ""},
      {othersOnly, "others\n\n", ""},
      {none, kFailed + NotExecutable(none), kFailed + NotExecutable(none)},
      {setuidOnly, kFailed + NotExecutable(setuidOnly), kFailed + NotExecutable(setuidOnly)},
      // A link's own bits count, whatever its target's are.
      {link, "through the link\n\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ExpectFiredByTimeout(Run(ScriptAction(c.path), false), c.real);
    ExpectFiredByTimeout(Run(ScriptAction(c.path), true), Tested(c.path, c.test));
  }
}

TEST_F(ShellScriptTest, MissingAndDanglingPaths) {
  const std::string missing = dir_.path() + "/missing.sh";
  const std::string dangling = dir_.path() + "/dangling.sh";
  // Creating a link does not require its target to exist.
  std::filesystem::create_symlink(dir_.path() + "/nowhere.sh", dangling);
  // This path goes through a regular file as if it were a folder, which makes open report "not a
  // directory" instead of a missing file.
  const std::string inFile = dir_.Write("file", "", 0755) + "/x.sh";
  // Missing: the real form prints the failure line twice, the test form once.
  ExpectFiredByTimeout(Run(ScriptAction(missing), false),
                       kFailed + (kFailed + NotExecutable(missing)));
  ExpectFiredByTimeout(Run(ScriptAction(missing), true),
                       Tested(missing, kFailed + ("Error occured on Stage 1: open " + missing +
                                                  ": no such file or directory\n")));
  ExpectFiredByTimeout(Run(ScriptAction(inFile), true),
                       Tested(inFile, kFailed + ("Error occured on Stage 1: open " + inFile +
                                                 ": not a directory\n")));
  // A dangling link passes the bit test; the shell then fails to read it.
  ExpectFiredByTimeout(Run(ScriptAction(dangling), true),
                       Tested(dangling, kFailed + ("Error occured on Stage 1: open " + dangling +
                                                   ": no such file or directory\n")));
  // Shells differ in the status they give for a script they cannot open, so the expected number is
  // taken from this machine's /bin/sh.
  RunResult shell = RunProgram({"/bin/sh", dangling});
  ASSERT_GT(shell.status, 0);
  const std::string status = "exit status " + std::to_string(shell.status);
  ExpectFiredByTimeout(Run(ScriptAction(dangling), false),
                       status + "\nError occured on Stage 1: " + status + "\n");
  // A leading blank is part of the path.
  const std::string script = dir_.Write("s.sh", "echo ran\n", 0755);
  // With the blank kept, the path is relative and begins with a folder named " ", which does not
  // exist. Were it trimmed, the script would run and print "ran".
  const std::string blank = " " + script;
  ExpectFiredByTimeout(Run(ScriptAction(blank), false), kFailed + (kFailed + NotExecutable(blank)));
}

// The path is resolved against the working directory, and the test form prints it as configured,
// not made absolute.
TEST_F(ShellScriptTest, RelativePathFromTheWorkingDirectory) {
  dir_.Write("sub/rel.sh", "echo relative\n", 0755);
  RunOptions o;
  o.cwd = dir_.path();
  ExpectFiredByTimeout(Run(ScriptAction("sub/rel.sh"), false, o), "relative\n\n");
  ExpectFiredByTimeout(Run(ScriptAction("sub/rel.sh"), true, o), Tested("sub/rel.sh", ""));
}

TEST_F(ShellScriptTest, ANulBytePathIsRefusedNotCutShort) {
  // Cut at the NUL, the path would name this runnable script.
  const std::string script = dir_.Write("s.sh", "echo ran\n", 0755);
  // The s suffix keeps all five characters; as a plain literal, "\0.txt" would append nothing. The
  // expected messages contain the whole path, NUL included.
  const std::string path = script + "\0.txt"s;
  ExpectFiredByTimeout(
      Run(ScriptAction(path), true),
      Tested(path, kFailed + ("Error occured on Stage 1: open " + path + ": invalid argument\n")));
  // Its status cannot be read either, like a missing file's.
  ExpectFiredByTimeout(Run(ScriptAction(path), false), kFailed + (kFailed + NotExecutable(path)));
}

// Whatever its bits, a target that is no regular file is no script: the
// shell would read a folder as an empty script and wait on a FIFO for ever.
TEST_F(ShellScriptTest, ATargetThatIsNoRegularFileIsRefusedInBothForms) {
  const std::string folder = dir_.path() + "/folder";
  std::filesystem::create_directory(folder);
  ::chmod(folder.c_str(), 0711);
  const std::string fifo = dir_.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0755), 0);
  const std::string toFolder = dir_.path() + "/to-folder";
  std::filesystem::create_symlink(folder, toFolder);
  const std::string toFifo = dir_.path() + "/to-fifo";
  std::filesystem::create_symlink(fifo, toFifo);
  // The link has execute bits even though /dev/null has none. Read as a script, the device would
  // look empty and succeed.
  const std::string toDevice = dir_.path() + "/to-null";
  std::filesystem::create_symlink("/dev/null", toDevice);
  for (const std::string& path : {folder, fifo, toFolder, toFifo, toDevice}) {
    SCOPED_TRACE(path);
    RunResult real = Run(ScriptAction(path), false, RunOptions{{}, {}, "", "", 10});
    // Opening a FIFO for reading blocks until a writer comes, so a run that got as far as the
    // shell would show up here as timed out.
    EXPECT_FALSE(real.timed_out);
    // The failure line comes once, as for a file without execute bits; a missing path gets it
    // twice.
    ExpectFiredByTimeout(real, kFailed + NotExecutable(path));
    RunResult test = Run(ScriptAction(path), true, RunOptions{{}, {}, "", "", 10});
    EXPECT_FALSE(test.timed_out);
    ExpectFiredByTimeout(test, Tested(path, kFailed + NotExecutable(path)));
  }
}

TEST_F(ShellScriptTest, ChildrenSeeNoDescriptorButTheStandardOnes) {
  // exec: the shell's own descriptor on the script is close-on-exec.
  const std::string script = dir_.Write("fds.sh", "exec ls /proc/self/fd\n", 0755);
  const std::string cfg = dir_.Write("c.json", TimeoutConfig(ScriptAction(script)));
  RunOptions o;
  o.env["PATH"] = "/usr/bin:/bin";
  // The outer shell opens the config on descriptors 7 and 9 and then becomes haltwatch through
  // exec, so haltwatch starts with two extra descriptors that it could pass on. Here $0 is the
  // binary and $1 the config.
  RunResult r = RunProgram(
      {"/bin/sh", "-c", "exec 7<\"$1\" 9<\"$1\"; exec \"$0\" -c \"$1\"", HaltwatchBin(), cfg}, o);
  // Descriptor 3 is the one ls opens to list the folder. A leaked 7 or 9 would add a line of its
  // own.
  EXPECT_EQ(r.out, FiredByTimeout("0\n1\n2\n3\n\n"));
  EXPECT_EQ(r.err, "");
}

TEST_F(ShellScriptTest, TheDemoRunsFromTheRepositoryRoot) {
  RunOptions o;
  // The demo config names its script relative to the repository root.
  o.cwd = HALTWATCH_SOURCE_DIR;
  const std::string script = std::string(HALTWATCH_SOURCE_DIR) + "/examples/demo-script.sh";
  struct stat st;
  ASSERT_EQ(::stat(script.c_str(), &st), 0);
  EXPECT_NE(st.st_mode & 0111, 0u) << "the demo script must be executable";
  // The demo also holds a Shutdown action, so the whole of it is run with -t, which prints the
  // command instead of starting it. The script's real form is tried separately below.
  RunResult r = RunHaltwatch({"-t", "-c", "examples/demo.json"}, o);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Test Executing ShellScript:\nexamples/demo-script.sh\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("Error occured"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("shutdown -h +5\nTest Shutdown executed...\n"), std::string::npos) << r.out;
  // The real form of the script alone.
  RunResult script_run = RunProgram({"/bin/sh", "examples/demo-script.sh"}, o);
  EXPECT_EQ(script_run.status, 0);
  EXPECT_NE(script_run.out, "");
}

}  // namespace
}  // namespace haltwatch::testing
