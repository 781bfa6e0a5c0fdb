// The Command action run through the binary, with fake programs first on
// PATH.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/harness.h"

namespace haltwatch::testing {
namespace {

using namespace std::string_literals;

// Launches the real binary on configurations holding Command actions and compares what it prints
// with the exact expected text: word splitting, program lookup, failures, size limits and parallel
// runs. A test first adds its fake programs to the fixture's folder, then passes an action list to
// Run, whose flag picks the real run (false) or the test form that only looks the program up
// (true). Tests that must control the launch more closely write a configuration file and start the
// binary themselves. GoogleTest builds a new fixture for each test, so fakes do not leak between
// tests, but the cases looped over inside one test share the same folder.
class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Prints its arguments one per line in brackets.
    fakes_.Add("args", "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n");
  }

  // PATH is the fake programs first unless the options say otherwise.
  RunResult Run(const std::string& actions, bool testRun, RunOptions options = {}) {
    // emplace leaves an existing key alone, so a test that put its own PATH in the options keeps
    // it. Plain assignment here would silently undo the tests about relative and reduced search
    // paths.
    options.env.emplace("PATH", bin_ + ":/usr/bin:/bin");
    return RunActions(actions, testRun, options);
  }

  // Must stay declared before the two members below: members are initialised in declaration order,
  // and both of those are set from this one.
  FakePrograms fakes_;
  const TempDir& dir_ = fakes_.dir;
  const std::string bin_ = fakes_.bin();
};

TEST_F(CommandTest, SplitsAtEveryUnicodeWhiteSpaceAndNothingElse) {
  // Every White_Space character, raw in the file as UTF-8.
  const std::vector<std::string> spaces = {"\t",           "\n",           "\v",
                                           "\f",           "\r",           " ",
                                           "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80",
                                           "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82",
                                           "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85",
                                           "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88",
                                           "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8",
                                           "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f",
                                           "\xe3\x80\x80"};
  // Puts a number after each separator, giving "args", tab, "0", line feed, "1" and so on up to
  // 24. A separator that failed to split would leave two numbers inside one pair of brackets, so
  // the mismatch shows which character was missed.
  std::string everySpace = "args";
  std::string everyWord;
  for (size_t i = 0; i < spaces.size(); ++i) {
    everySpace += spaces[i] + std::to_string(i);
    everyWord += "[" + std::to_string(i) + "]\n";
  }
  struct Case {
    const char* name;
    std::string command;
    std::string words;  // the fake program's lines
  } cases[] = {
      {"runs of blanks and a tab", "args   a\tb", "[a]\n[b]\n"},
      {"leading and trailing white space", " \t\n\xc2\xa0 args a \r\n\xc2\xa0", "[a]\n"},
      {"one word", "args", ""},
      {"every white space character", everySpace, everyWord},
      {"quotes do not group", "args \"a b\" 'c d'", "[\"a]\n[b\"]\n['c]\n[d']\n"},
      {"shell signs are ordinary", "args a|b > c;d $HOME * `x` \\ $(y) &&",
       "[a|b]\n[>]\n[c;d]\n[$HOME]\n[*]\n[`x`]\n[\\]\n[$(y)]\n[&&]\n"},
      // Not White_Space: zero width space, Mongolian vowel separator, BOM.
      {"look-alikes stay in the word",
       "args a\xe2\x80\x8b"
       "b c\xe1\xa0\x8e"
       "d e\xef\xbb\xbf"
       "f",
       "[a\xe2\x80\x8b"
       "b]\n[c\xe1\xa0\x8e"
       "d]\n[e\xef\xbb\xbf"
       "f]\n"},
      // Bytes that are no UTF-8 stay where they are, even next to a space.
      {"malformed UTF-8 stays in its word",
       "args a\xc2 b\xa0 c\x85 \xe2\x80 d\xe2\x80\xe2\x80\x80"
       "e \xff\xfe \xc0\xa0",
       "[a\xc2]\n[b\xa0]\n[c\x85]\n[\xe2\x80]\n[d\xe2\x80]\n[e]\n[\xff\xfe]\n[\xc0\xa0]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The command is echoed unsplit, with its original white space, and only the bracketed lines
    // show the splitting. The last line end is the one added after any output, so "args" without
    // arguments, which prints nothing, still yields an empty line.
    ExpectFiredByTimeout(Run(CommandAction(c.command), false),
                         "Executing command:  " + c.command + "\n" + c.words + "\n");
  }
}

TEST_F(CommandTest, PrintsTheOutputFollowedByOneLineEnd) {
  fakes_.Add("hello", "echo hello\n");
  fakes_.Add("quiet", "exit 0\n");
  fakes_.Add("partial", "printf 'no line end'\n");
  // Writes to standard error both before and after the line on standard output, so a leak of
  // either would change the expected text.
  fakes_.Add("noisy", "echo to-stderr >&2; echo out; echo more-stderr >&2\n");
  struct Case {
    std::string command;
    std::string output;
  } cases[] = {
      {"hello", "hello\n\n"},
      {"quiet", "\n"},
      {"partial", "no line end\n"},
      {"noisy", "out\n\n"},  // standard error never shown
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // The added line end is unconditional: "hello\n" becomes "hello\n\n", while "no line end" gets
    // just the one it lacked.
    ExpectFiredByTimeout(Run(CommandAction(c.command), false),
                         "Executing command:  " + c.command + "\n" + c.output);
  }
}

// Quotes do not group words in a command, so the script handed to sh must itself be a single word.
// ${IFS} supplies the blank between echo and $0 once the shell expands it. The expected "sh" shows
// that the child gets the typed word and not the path found for it.
TEST_F(CommandTest, ArgumentZeroIsTheWordAsWritten) {
  // The shell prints its $0, which is argument zero for -c without operands.
  ExpectFiredByTimeout(Run(CommandAction("sh -c echo${IFS}$0"), false),
                       "Executing command:  sh -c echo${IFS}$0\nsh\n\n");
}

TEST_F(CommandTest, AWordWithASlashIsAPathFromTheWorkingDirectory) {
  RunOptions o;
  // The relative paths below resolve against this folder, whose bin subfolder holds the fakes. The
  // errors a relative hit on PATH gives do not apply to a word that has a slash itself.
  o.cwd = dir_.path();
  ExpectFiredByTimeout(Run(CommandAction("bin/args x"), false, o),
                       "Executing command:  bin/args x\n[x]\n\n");
  ExpectFiredByTimeout(Run(CommandAction("./bin/args y"), false, o),
                       "Executing command:  ./bin/args y\n[y]\n\n");
}

TEST_F(CommandTest, FailuresPrintAndReportTheRunnersError) {
  // The output written before the failure is expected to be missing from the result: a failed
  // command prints its error in place of its output.
  fakes_.Add("three", "echo dropped; echo err >&2; exit 3\n");
  // $$ is the process id of the script's own shell, so the program dies by the signal instead of
  // exiting with a status, and the error names the signal.
  fakes_.Add("killed", "echo dropped; kill -KILL $$\n");
  fakes_.Add("terminated", "kill -TERM $$\n");
  fakes_.Add("noexec", "echo never\n", 0644);
  fakes_.Add("marker", "touch " + dir_.path() + "/ran\n", 0644);
  // Executable by mode, so the PATH search accepts it and the failure comes only when the system
  // tries to execute it. The literal is split after \x7f because a hex escape takes in every hex
  // digit that follows, and the E of ELF is one.
  dir_.Write("bin/garbage",
             "\x7f"
             "ELF but not really\n",
             0755);
  std::filesystem::create_directory(bin_ + "/adir");
  const std::string missing = dir_.path() + "/missing";
  struct Case {
    std::string command;
    std::string error;
  } cases[] = {
      {"three", "exit status 3"},
      {"killed", "signal: killed"},
      {"terminated", "signal: terminated"},
      {"haltwatch-nope", "exec: \"haltwatch-nope\": executable file not found in $PATH"},
      // Found on PATH only when executable; a directory never counts.
      {"noexec", "exec: \"noexec\": executable file not found in $PATH"},
      {"adir", "exec: \"adir\": executable file not found in $PATH"},
      {bin_ + "/noexec", "fork/exec " + bin_ + "/noexec: permission denied"},
      {bin_ + "/adir", "fork/exec " + bin_ + "/adir: permission denied"},
      {missing, "fork/exec " + missing + ": no such file or directory"},
      {missing + "/x a", "fork/exec " + missing + "/x: no such file or directory"},
      {bin_ + "/noexec/x", "fork/exec " + bin_ + "/noexec/x: not a directory"},
      {"garbage", "fork/exec " + bin_ + "/garbage: exec format error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // The same error text is expected twice: once where the output would stand and once in the
    // stage's report. No empty line separates them, unlike after a successful command.
    ExpectFiredByTimeout(Run(CommandAction(c.command), false),
                         "Executing command:  " + c.command + "\n" + c.error +
                             "\nError occured on Stage 1: " + c.error + "\n");
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/ran"));
}

TEST_F(CommandTest, AFirstHitInARelativePathEntryIsRefused) {
  std::filesystem::create_directory(dir_.path() + "/sub");
  // With copies in sub and in the working directory itself, the entries "sub", "." and the empty
  // one, which stands for the working directory, all have something to hit. Without the copies
  // those cases would report "not found" instead of the refusal.
  dir_.Write("sub/args", ReadFile(bin_ + "/args"), 0755);
  dir_.Write("args", ReadFile(bin_ + "/args"), 0755);
  const std::string refused =
      "exec: \"args\": cannot run executable found relative to current directory";
  struct Case {
    std::string path;
    std::string output;
  } cases[] = {
      {":/usr/bin:/bin", refused + "\nError occured on Stage 1: " + refused + "\n"},
      {"/usr/bin::/bin", refused + "\nError occured on Stage 1: " + refused + "\n"},
      {".:/usr/bin:/bin", refused + "\nError occured on Stage 1: " + refused + "\n"},
      {"bin:/usr/bin:/bin", refused + "\nError occured on Stage 1: " + refused + "\n"},
      {"sub:/usr/bin:/bin", refused + "\nError occured on Stage 1: " + refused + "\n"},
      // A relative entry without a hit does not matter.
      {"nothing-here:" + bin_, "[a]\n\n"},
      {bin_ + ":.", "[a]\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    RunOptions o;
    o.cwd = dir_.path();
    // Search order decides the result. With the absolute folder first and "." last, the absolute
    // hit wins although the working directory has a copy too; with "bin" first, the same fake is
    // refused because it was reached through a relative entry.
    o.env["PATH"] = c.path;
    ExpectFiredByTimeout(Run(CommandAction("args a"), false, o),
                         "Executing command:  args a\n" + c.output);
  }
}

TEST_F(CommandTest, NoSearchPathFindsNothing) {
  const std::string cfg = dir_.Write("c.json", TimeoutConfig(CommandAction("args a")));
  const std::string err = "exec: \"args\": executable file not found in $PATH";
  RunOptions empty, unset;
  empty.env["PATH"] = "";
  // This case cannot go through Run, which adds a PATH whenever the options' environment has none.
  // That is why this test writes its own configuration and starts the binary directly.
  unset.unset_env.push_back("PATH");
  for (const RunOptions& o : {empty, unset}) {
    SCOPED_TRACE(o.env.empty() ? "unset" : "empty");
    // Run from the folder of a copy: no search means not even the working directory.
    RunOptions inBin = o;
    inBin.cwd = bin_;
    RunResult r = RunHaltwatch({"-c", cfg}, inBin);
    EXPECT_EQ(r.out, FiredByTimeout("Executing command:  args a\n" + err +
                                    "\nError occured on Stage 1: " + err + "\n"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1);
  }
}

// The s suffix on the literals matters: it keeps the length, so "args a\0b"s holds all eight
// characters. A plain literal converted to std::string would end at the NUL and the case would
// test an ordinary command.
TEST_F(CommandTest, ANulByteFailsWithInvalidArgument) {
  struct Case {
    std::string command;
    std::string error;
  } cases[] = {
      {"args a\0b"s, "fork/exec " + bin_ + "/args: invalid argument"},
      {"ar\0gs x"s, "fork/exec ar\0gs: invalid argument"s},
      {bin_ + "/args\0/x"s, "fork/exec " + bin_ + "/args\0/x: invalid argument"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // Built once because both forms must print the same tail, the command followed by its error
    // twice, and differ only in the heading before it. Appending std::string values carries the
    // NUL bytes through.
    std::string refused = c.command;
    refused += "\n";
    refused += c.error;
    refused += "\nError occured on Stage 1: ";
    refused += c.error;
    refused += "\n";
    ExpectFiredByTimeout(Run(CommandAction(c.command), false), "Executing command:  " + refused);
    // The test form refuses what the run refuses, in the run's words.
    ExpectFiredByTimeout(Run(CommandAction(c.command), true),
                         "Test Executing Command:\n" + refused);
  }
  // A program that is not there is reported as such first, in both forms.
  ExpectFiredByTimeout(
      Run(CommandAction("haltwatch-no-such-program a\0b"s), true),
      "Test Executing Command:\nhaltwatch-no-such-program a\0b\nCommand haltwatch-no-such-program "
      "not found\nError occured on Stage 1: Command haltwatch-no-such-program not found!\n"s);
}

TEST_F(CommandTest, WhiteSpaceOnlyCommandIsEmptyInBothForms) {
  // Ends with an ideographic space (U+3000) and a blank, so a check for ASCII white space alone
  // would find a word here. The expected texts repeat the command raw, including its line feed.
  const std::string command = " \t\n\xe3\x80\x80 ";
  ExpectFiredByTimeout(
      Run(CommandAction(command), false),
      "Executing command:  " + command + "\nError occured on Stage 1: Command is empty\n");
  ExpectFiredByTimeout(Run(CommandAction(command), true),
                       "Test Executing Command:\n" + command +
                           "\nError during argument parsing of command '" + command +
                           "'\nCommand is empty\nError occured on Stage 1: Command is empty\n");
}

TEST_F(CommandTest, TestFormLooksUpWithoutRunning) {
  const std::string marker = dir_.path() + "/ran";
  // The fake's only effect is to create the marker file, which makes any execution visible
  // afterwards, even one whose output was discarded.
  fakes_.Add("mk", "touch " + marker + "\n");
  struct Case {
    std::string command;
    bool found;
  } cases[] = {
      {"mk", true},
      {"mk --with args", true},
      {bin_ + "/mk", true},
      {"args", true},
      {"cd /", true},  // built into the shell
      {"command", true},
      {"haltwatch-nope", false},
      {"-v", false},
      // Each of these would run mk if the shell took the name as script text.
      {"a;mk", false},
      {"$(mk)", false},
      {"`mk`", false},
      {"a|mk", false},
      {"a&&mk", false},
      {"'$(mk)'", false},
      {"\"$(mk)\"", false},
      {"mk;", false},
      {"$0", false},
      {"\"$1\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // Takes the text up to the first blank, "mk" from "mk --with args". Without a blank, find
    // returns npos and substr keeps the whole command, so "a;mk" is expected to be looked up as
    // one name.
    std::string program = c.command.substr(0, c.command.find(' '));
    std::string out = "Test Executing Command:\n" + c.command + "\n";
    // A program that is found adds nothing after the echoed command. One that is not gives two
    // messages, and only the second, in the stage's report, ends with an exclamation mark.
    if (!c.found) {
      out += "Command " + program + " not found\nError occured on Stage 1: Command " + program +
             " not found!\n";
    }
    ExpectFiredByTimeout(Run(CommandAction(c.command), true), out);
  }
  // One check after the loop covers all cases, since nothing removes the marker between them.
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(CommandTest, ABuiltInIsNotAProgram) {
  RunOptions o;
  // Restricted to the fakes' folder because some systems ship a real cd program in /usr/bin, which
  // would make the real run below succeed. The test form accepts the name as a shell built-in,
  // while the real run needs an executable file.
  o.env["PATH"] = bin_;
  ExpectFiredByTimeout(Run(CommandAction("cd /"), true, o), "Test Executing Command:\ncd /\n");
  const std::string err = "exec: \"cd\": executable file not found in $PATH";
  ExpectFiredByTimeout(
      Run(CommandAction("cd /"), false, o),
      "Executing command:  cd /\n" + err + "\nError occured on Stage 1: " + err + "\n");
}

// Up to its bound, the output prints whole and in one piece; past it, one line
// says how much was left out.
TEST_F(CommandTest, HundredMegabytesPrintCutButWholeAndInOnePiece) {
  constexpr size_t kSize = 100 << 20;
  // The limit falls inside a line: 33554432 bytes are 1973790 whole lines of 17 bytes plus 2 more,
  // so the kept text ends in "01". The notice must then report 104857600 - 33554432 = 71303168
  // bytes left out.
  constexpr size_t kKept = size_t{32} << 20;  // what one program's output may hold
  fakes_.Add("big", "yes 0123456789abcdef | head -c " + std::to_string(kSize) + "\n");
  // A Print in the same stage must land before or after the output, never in it.
  RunResult r =
      Run(CommandAction("big") + R"(,{"type":"Print","options":{"message":"beside"}})", false);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  const std::string line = "0123456789abcdef\n";
  std::string expected;
  expected.reserve(kSize + 1);
  expected = line;
  // Doubling copies: quick even under a sanitizer.
  while (expected.size() < kKept) {
    // Each round appends the text to itself, 17 bytes, 34, 68 and so on, and the minimum trims the
    // last round to land exactly on the limit. The pattern stays unbroken because every length
    // before the last round is a multiple of 17.
    expected.append(expected, 0, std::min(expected.size(), kKept - expected.size()));
  }
  expected += "\nOutput cut short: " + std::to_string(kSize - kKept) + " bytes left out\n";
  const std::string beside = "Print action fires. Message: beside\n";
  const std::string head = FiredByTimeout("");
  const std::string executing = "Executing command:  big\n";
  // Needed before the comparisons below: with the total size equal, three matching pieces account
  // for every byte after the heading, and no start position can lie beyond the end, where compare
  // would throw.
  ASSERT_EQ(r.out.size(), head.size() + executing.size() + expected.size() + beside.size());
  ASSERT_EQ(r.out.compare(0, head.size(), head), 0);
  // Compared in place: copies of 100 MB are slow under a sanitizer.
  auto inOrder = [&](std::initializer_list<const std::string*> pieces) {
    size_t pos = head.size();
    for (const std::string* piece : pieces) {
      if (r.out.compare(pos, piece->size(), *piece) != 0) return false;
      pos += piece->size();
    }
    return true;
  };
  // The Print may come first, between the two messages, or last, but never
  // inside the output.
  EXPECT_TRUE(inOrder({&beside, &executing, &expected}) ||
              inOrder({&executing, &beside, &expected}) ||
              inOrder({&executing, &expected, &beside}))
      << "the output is not whole, or the Print landed inside it";
}

TEST_F(CommandTest, ChildrenSeeNoDescriptorButTheStandardOnes) {
  // haltwatch itself is started with descriptors 7 and 9 open without
  // close-on-exec, as a careless parent would leave them.
  const std::string cfg = dir_.Write("c.json", TimeoutConfig(CommandAction("ls /proc/self/fd")));
  RunOptions o;
  o.env["PATH"] = bin_ + ":/usr/bin:/bin";
  // The shell receives the binary as $0 and the configuration as $1. Its first exec only opens the
  // two descriptors on the configuration file, and the second replaces the shell with the binary,
  // which inherits them. If they reached the command, 7 and 9 would appear in the listing.
  RunResult r = RunProgram(
      {"/bin/sh", "-c", "exec 7<\"$1\" 9<\"$1\"; exec \"$0\" -c \"$1\"", HaltwatchBin(), cfg}, o);
  // 3 is ls's own reading of the folder.
  EXPECT_EQ(r.out, FiredByTimeout("Executing command:  ls /proc/self/fd\n0\n1\n2\n3\n\n"));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

TEST_F(CommandTest, ManyCommandsOfAStageRunAtOnce) {
  // Sleeps before printing, so 50 of them one after another would take at least 50 seconds. The
  // limit of 5 leaves room for a slow machine and still tells the two apart.
  fakes_.Add("nap", "sleep 1; echo \"$1\"\n");
  std::string actions;
  std::string want;
  constexpr int kCommands = 50;
  for (int i = 0; i < kCommands; ++i) {
    if (i) actions += ",";
    actions += CommandAction("nap " + std::to_string(i));
  }
  RunResult r = Run(actions, false);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_LT(r.seconds, 5) << "the commands of one stage did not run at once";
  std::vector<std::string> lines = Lines(r.out);
  // Four heading lines, then three per command: the announcement, the number and the empty line
  // after the output, 154 in all. Asserted rather than expected because the iterator four lines in
  // is valid only if they exist.
  ASSERT_EQ(lines.size(), 4u + 3 * kCommands);
  std::multiset<std::string> got(lines.begin() + 4, lines.end());
  for (int i = 0; i < kCommands; ++i) {
    EXPECT_EQ(got.count("Executing command:  nap " + std::to_string(i)), 1u);
    EXPECT_EQ(got.count(std::to_string(i)), 1u);
  }
  EXPECT_EQ(got.count(""), static_cast<size_t>(kCommands));
}

// Its option errors are rows of the table in bad_input_test.cpp.
TEST_F(CommandTest, TheKeyMatchesIgnoringCaseAndALaterKeyWins) {
  // The keys differ only in case. Matching the exact spelling "command", or letting the first key
  // win, would both print [1], so [2] confirms the two rules together.
  ExpectFiredByTimeout(
      Run(R"({"type":"Command","options":{"command":"args 1","Command":"args 2"}})", false),
      "Executing command:  args 2\n[2]\n\n");
}

}  // namespace
}  // namespace haltwatch::testing
