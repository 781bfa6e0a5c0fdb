// haltwatch-check: builds every entry of every file, arms none, and names
// each broken one.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "e2e/harness.h"

namespace haltwatch::testing {
namespace {

// The check is taken from the folder that holds the haltwatch binary, so the two must be built
// side by side. If HaltwatchBin() gives "/b/haltwatch", the result is "/b/haltwatch-check". A bare
// file name has an empty parent path, which would turn the result into "/haltwatch-check".
std::string CheckBin() {
  return std::filesystem::path(HaltwatchBin()).parent_path().string() + "/haltwatch-check";
}

// lstat looks at the path itself, so a symbolic link that leads nowhere still counts as present.
// Any failure of lstat reads as absence, a folder that cannot be searched included. The tests that
// expect no record of a started program look for it in folders they made themselves.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// How /run looks to the check: as it is, without systemd, or with it.
enum class Systemd { kAsHere, kAbsent, kRunning };

// Whether a private mount namespace can be made here.
bool CanUnshare() {
  // The probe runs once per test process, since the static keeps the answer for later calls. The
  // user ID is tested first, so a run without root starts no unshare at all. Being root does not
  // settle it, because a container can still refuse the call; the exit status of a real unshare -m
  // does.
  static const bool can =
      geteuid() == 0 && RunProgram({"unshare", "-m", "true"}, Within(5)).status == 0;
  return can;
}

// Runs the check with `args`; with `program_first`, args is the whole
// command line (a wrapper, then the check). `also` is a shell command run
// first in the check's mount namespace, where there is one.
RunResult Check(const std::vector<std::string>& args, RunOptions options = {},
                Systemd systemd = Systemd::kAbsent, bool program_first = false,
                const std::string& also = "") {
  std::vector<std::string> argv;
  if (!program_first) argv.push_back(CheckBin());
  argv.insert(argv.end(), args.begin(), args.end());
  // Overwrites any timeout the caller set, in this function's own copy of the options. Fifteen
  // seconds leave room for a slow machine, yet a check that armed an entry of 3600 seconds would
  // be cut off and show as timed out instead of blocking the test run.
  options.timeout_seconds = 15;
  const bool here = Exists("/run/systemd/system");
  // A machine that does not run systemd already looks the way kAbsent wants it, so that mode then
  // needs neither root nor a namespace and `also` is not run. kRunning goes on to the wrapped run
  // below even where systemd is running, so /run holds nothing but what the test put there.
  if (systemd == Systemd::kAsHere || (systemd == Systemd::kAbsent && !here)) {
    return RunProgram(argv, options);
  }
  // The check is not started and the reason comes back in err, so a test that expects an empty err
  // fails with this text in its message. The tests that ask for kRunning call CanUnshare()
  // themselves first and skip, so they do not get here.
  if (!CanUnshare()) {
    RunResult r;
    r.err = "no mount namespace here (needs root) to show /run as the test needs it";
    return r;
  }
  // A tmpfs over /run in a mount namespace of the check's own: the machine
  // runs systemd exactly when the test says so.
  const std::string make =
      (systemd == Systemd::kRunning ? " && mkdir -p /run/systemd/system" : "") +
      (also.empty() ? "" : " && " + also);
  // Private propagation keeps the tmpfs from showing up outside this namespace. The steps are
  // joined with &&, so when one fails the check is not started and the shell's error and status
  // come back in its place. For kRunning with an empty `also` the script reads: mount -t tmpfs
  // haltwatch-test /run && mkdir -p /run/systemd/system && exec "$@".
  std::vector<std::string> wrapped{"unshare",
                                   "-m",
                                   "--propagation",
                                   "private",
                                   "sh",
                                   "-c",
                                   "mount -t tmpfs haltwatch-test /run" + make + " && exec \"$@\"",
                                   "sh"};
  // The last "sh" of the list becomes $0 and the words added here become "$@", so paths with
  // spaces or quotes reach the check unchanged and need no shell quoting. exec puts the check in
  // the shell's place, so the status that comes back is the check's own.
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return RunProgram(wrapped, options);
}

// The parser's answer to a file of zero bytes. It holds neither the file's name nor a newline; the
// row that uses it adds both.
const char kEndOfInput[] = "syntax error at line 1, column 1: unexpected end of input";

// Takes the .json files directly in examples/, without going into subfolders. directory_iterator
// gives entries in no defined order, so they are sorted to make each run visit them alike. A
// folder that cannot be opened throws, which fails the test rather than giving an empty list.
std::vector<std::string> ShippedExamples() {
  std::vector<std::string> files;
  for (const auto& e :
       std::filesystem::directory_iterator(std::string(HALTWATCH_SOURCE_DIR) + "/examples")) {
    if (e.path().extension() == ".json") files.push_back(e.path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// What haltwatch itself makes of a file the check passed: it must not
// refuse it. A trigger that is still waiting after two seconds was armed.
void ExpectHaltwatchTakes(const std::string& file, RunOptions options) {
  // Replaces the caller's timeout with the two seconds, in a copy, so the caller can go on using
  // its options. The PATH and working folder stay as the check had them, which matters for
  // relative script paths and for the fakes.
  options.timeout_seconds = 2;
  RunResult t = RunProgram({HaltwatchBin(), "-t", "-c", file}, options);
  // Two endings are good: still waiting when the time is up, as an entry of 3600 seconds is, or
  // finished with status 0, as a drill of duration 0 is. Any other status within the two seconds
  // means haltwatch refused a file that the check let through.
  EXPECT_TRUE(t.timed_out || t.status == 0)
      << "haltwatch -t refuses what the check passed (status " << t.status << "):\n"
      << t.out;
}

// Each example from where it is meant to run (the demo from the source
// tree's root, the rest beside their scripts), with a shutdown to find that
// neither the check nor the test run starts.
TEST(Check, EveryShippedExampleBuilds) {
  // The exact count keeps the loop below from passing over an empty or shortened list. Whoever
  // adds or removes an example has to change the number here too. ASSERT ends the test at once,
  // since the rest would prove nothing.
  const std::vector<std::string> files = ShippedExamples();
  ASSERT_EQ(files.size(), 5u);
  TempDir fakes;
  // The fake leaves a line in "calls" for each start, so the file's mere existence shows that
  // something ran shutdown. It lies outside the source tree, and its absolute path is written into
  // the script because the working folder differs between examples.
  fakes.Write("bin/shutdown", "#!/bin/sh\necho \"shutdown $*\" >> " + fakes.path() + "/calls\n",
              0755);
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    RunOptions options;
    // The folder of the fake comes first, so a lookup of "shutdown" hits it before the system's
    // own program. The system folders stay behind it because the examples may name other programs
    // that must be found for the check to pass.
    options.env["PATH"] = fakes.path() + "/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    options.cwd = std::string(HALTWATCH_SOURCE_DIR) +
                  (std::filesystem::path(file).filename() == "demo.json" ? "" : "/examples");
    RunResult r = Check({file}, options);
    // Notes (a disk that is not attached here) do not fail the check.
    for (const std::string& line : Lines(r.out)) {
      EXPECT_NE(line.find(": note: "), std::string::npos) << line;
    }
    // A clean standard error is part of the contract: the check puts its findings on standard
    // output, and the usage errors tested in Arguments go to standard error.
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    ExpectHaltwatchTakes(file, options);
  }
  // Looked at once after the loop, as all examples share the one folder of fakes. It therefore
  // covers the check and the haltwatch -t run of each file, and a failure here does not say which
  // example caused it.
  EXPECT_FALSE(Exists(fakes.path() + "/calls"));
}

// Every configuration the README shows passes, notes aside.
TEST(Check, EveryReadmeConfigurationPasses) {
  TempDir dir;
  dir.Write("bin/shutdown", "#!/bin/sh\necho \"shutdown $*\" >> " + dir.path() + "/calls\n", 0755);
  // The loop below cuts the fenced blocks out of the README with two states. Outside a block only
  // a line that is exactly ```json opens one, and inside it only a line that is exactly ``` closes
  // it. A fence with an indent, a trailing space or another language tag is passed over, and so is
  // a block that is not closed before the end.
  std::vector<std::string> files;
  std::string block;
  bool in_block = false;
  for (const std::string& line :
       Lines(ReadFile(std::string(HALTWATCH_SOURCE_DIR) + "/README.md"))) {
    if (!in_block && line == "```json") {
      in_block = true;
      block.clear();
    } else if (in_block && line == "```") {
      in_block = false;
      // The number of files so far makes the name, so the first block becomes readme-0.json, the
      // next readme-1.json. A finding on the second block of the README thus names readme-1.json.
      files.push_back(dir.Write("readme-" + std::to_string(files.size()) + ".json", block));
    } else if (in_block) {
      block += line + "\n";
    }
  }
  // Guards the line comparison above: if the README's fences changed their form, no block would be
  // found and the test would otherwise pass with nothing checked. It is a lower bound, so that
  // adding a configuration needs no change here.
  ASSERT_GE(files.size(), 5u);
  RunOptions options;
  options.env["PATH"] = dir.path() + "/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  // All blocks go to one run of the check. That is enough because its status is 1 as soon as one
  // file fails, which GoesOnWithTheNextFileAndFailsIfAnyFailed tests by itself.
  RunResult r = Check(files, options);
  for (const std::string& line : Lines(r.out)) {
    EXPECT_NE(line.find(": note: "), std::string::npos) << line;
  }
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(Exists(dir.path() + "/calls"));
}

// Entries and actions are counted from 1 by their place in the file, whatever their stage: the
// misspelt "print" is "entry 3, action 2" although its stage is 1. Entry 4 has "options": null,
// which counts as given and takes the defaults, so it yields a note about duration 0 and no
// failure. Entry 1 is sound and leaves no line.
TEST(Check, NamesEveryBrokenEntryAndArmsNone) {
  TempDir dir;
  // Good entries that would wait an hour if they were armed, around three
  // broken ones.
  const std::string file = dir.Write("three.json", R"([
    {"type": "Timeout", "options": {"duration": 3600},
     "actions": [{"type": "Print", "options": {"message": "must not fire"}}]},
    {"type": "timeout", "options": {}, "actions": [{"type": "Print", "options": {}}]},
    {"type": "Timeout", "options": {"duration": 3600},
     "actions": [{"type": "Print", "options": {"message": "x"}, "stage": 0},
                 {"type": "print", "options": {"message": "x"}, "stage": 1}]},
    {"type": "Timeout", "options": null, "actions": [{"type": "Print", "options": {}}]},
    {"type": "Timeout", "options": {"duration": 3600},
     "actions": [{"type": "Command", "options": {"command": ""}}]}
  ])");
  // The whole output is compared, so a finding too many fails the test as surely as one too few.
  // No line about PATH is expected: the sole Command here has an empty command, which is refused
  // before there is a program to look up.
  RunResult r = Check({file});
  EXPECT_EQ(r.out, file +
                       ": entry 2: Error parsing config: Trigger with type timeout does not exists "
                       "(did you mean \"Timeout\"? the trigger types are \"Timeout\", "
                       "\"EthernetDisconnect\", \"UsbDisconnect\")\n" +
                       file +
                       ": entry 3, action 2: Error parsing config: Action with type print does not "
                       "exists (did you mean \"Print\"? the action types are \"Print\", "
                       "\"Timeout\", \"Command\", \"ShellScript\", \"Shutdown\")\n" +
                       file +
                       ": entry 4: note: duration 0 (the default): fires the moment it is armed (a "
                       "drill: its actions only print and wait)\n" +
                       file +
                       ": entry 5, action 1: Error during config parsing: option command could not "
                       "be parsed.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(r.timed_out);
  // Arming entry 1 would mean waiting 3600 seconds, so a quick end is the proof that nothing was
  // armed. The bound lies well under the 15 seconds after which Check cuts the run off.
  EXPECT_LT(r.seconds, 5);
}

// Read by MakeFixture only after it has seen that there is content. A folder can therefore keep
// kFile, while a FIFO has to be given "" as its content, or a folder would be made in its place.
enum class Kind { kFile, kLink, kFifo };

// The table fills this by position, so a new field belongs at the end. To reach owner or acl_user
// a row has to write the kind first, as in {"interp", 0755, "#!/bin/sh\n", Kind::kFile, 65534}.
// The value -1 leaves the owner or the ACL alone.
struct Fixture {
  std::string path;                    // in the case's folder
  int mode;                            // of the file, or of the folder
  std::optional<std::string> content;  // none: a folder; "{dir}" stands for the case's folder
  Kind kind = Kind::kFile;             // kLink: content is where it leads
  int owner = -1;                      // given to this user (as root only)
  int acl_user = -1;                   // an ACL lets this user write it
};

// One row of the table. Rows are filled by position, so one that needs fixtures has to write the
// mode first, which is why so many carry a plain 0644, and one that needs its own PATH has to
// write its fixtures too. content, out and path go through Expand with the same file path, so all
// three name the same temporary folder.
struct FileCase {
  const char* name;
  std::optional<std::string> content;  // none: the file does not exist; "%": its folder
  // Compared whole with what the check prints: the order of the lines, the notes and the last
  // newline all count. An empty string demands that the check says nothing.
  std::string out;  // "@" stands for the file's path, "%" for its folder, "&" our group
  int status;
  int mode = 0644;
  std::vector<Fixture> fixtures = {};
  // This is the entire PATH the check gets, with nothing kept from the test's own. Fixtures under
  // bin/ are hit first, and tools such as find, rm or nice come from the system folders behind it.
  // A row that changes it must also write its own PATH line in `out`, because kLookedUp names this
  // default.
  const char* path = "%/bin:/usr/bin:/bin";  // PATH for the check; "%" its folder
};

// The search goes on behind the text just put in, so a `to` that holds `from` is not replaced
// again and the loop ends. `from` must not be empty: find would succeed at each position and the
// loop would not end. Replacing "{dir}" in "#!{dir}/interp" with "/t" gives "#!/t/interp".
void ReplaceAll(std::string* text, const std::string& from, const std::string& to) {
  for (size_t at = text->find(from); at != std::string::npos; at = text->find(from, at)) {
    text->replace(at, from.size(), to);
    at += to.size();
  }
}

// An access ACL of owner rwx, group r-x, `user` rwx, mask rwx, others r-x,
// as Linux stores it.
bool GiveWriteTo(const std::string& path, uint32_t user) {
  std::string acl;
  // Writes the lowest byte first whatever the byte order of the host, since the stored form is
  // little-endian. The shift binds tighter than the &, so byte i of v is what remains. For user
  // 65534, which is 0xFFFE, put(id, 4) adds FE FF 00 00.
  const auto put = [&acl](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) acl.push_back(static_cast<char>(v >> (8 * i) & 0xFF));
  };
  // A header of 4 bytes, then five entries of 2 + 2 + 4 bytes, 44 bytes in all. The kernel wants
  // the entries in this order of tags, the named user between the owner and the group. Those that
  // name nobody carry an ID of all one bits.
  put(2, 4);
  for (const auto& [tag, perm, id] : std::vector<std::tuple<uint32_t, uint32_t, uint32_t>>{
           {0x01, 7, ~0u}, {0x02, 7, user}, {0x04, 5, ~0u}, {0x10, 7, ~0u}, {0x20, 5, ~0u}}) {
    put(tag, 2);
    put(perm, 2);
    put(id, 4);
  }
  // Fails where the file system keeps no ACLs, and the caller turns that into a test failure. Once
  // it is set, the group bits of the file's mode show the mask and not the group's own rights: a
  // script made with 0755 then reads 0775, which is the mode the ACL row of the table expects.
  return ::lsetxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0;
}

// Makes one fixture under the case's folder. Fixtures are made in the order of the row, so a
// folder with a special owner or mode has to come before the files in it. The ASSERTs leave this
// function only; the test records the failure and goes on with the row.
void MakeFixture(const TempDir& dir, const Fixture& f) {
  const std::string at = dir.path() + "/" + f.path;
  // Lets a row name "bin/wipe" without listing "bin" first. Parents made this way get the default
  // mode, so a folder whose mode matters, such as "open" with 01777, needs a fixture of its own.
  std::filesystem::create_directories(std::filesystem::path(at).parent_path());
  std::string content = f.content.value_or("");
  ReplaceAll(&content, "{dir}", dir.path());
  // Tested before the kind, as a folder is told by its missing content. create_directories does
  // not mind a folder that exists already, for instance because an earlier fixture lies in it.
  if (!f.content) {
    std::filesystem::create_directories(at);
  } else if (f.kind == Kind::kLink) {
    // The link may lead to nothing, which one row relies on: "gone" leads to {dir}/open/bin, and
    // that folder is not made.
    ASSERT_EQ(::symlink(content.c_str(), at.c_str()), 0) << at;
  } else if (f.kind == Kind::kFifo) {
    ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0) << at;
  } else {
    dir.Write(f.path, content, f.mode);
  }
  // Files, folders and FIFOs are made through the umask, which takes bits away: with a umask of
  // 022 a mode of 0777 would arrive as 0755 and the file would not be writable by others as the
  // row needs. chmod is not subject to it. Links are left out because chmod follows them and would
  // change, or fail to find, the target.
  if (f.kind != Kind::kLink) ::chmod(at.c_str(), static_cast<mode_t>(f.mode));
  // lchown changes a link itself and not what it leads to. A group of -1 leaves the group as it
  // is, so the expected text can still name our own group through "&". Giving a file away needs
  // root, which the table's loop checks before it makes any fixture.
  if (f.owner >= 0) {
    ASSERT_EQ(::lchown(at.c_str(), static_cast<uid_t>(f.owner), static_cast<gid_t>(-1)), 0) << at;
  }
  // Has to come after the chmod above. On a file with an ACL, chmod rewrites the mask from the
  // group bits: a later 0755 would cut the mask to r-x and take the write right from the named
  // user again.
  if (f.acl_user >= 0) {
    ASSERT_TRUE(GiveWriteTo(at, static_cast<uint32_t>(f.acl_user))) << at;
  }
}

// This machine's name as uname gives it, and the ELF machine number of its
// own programs.
std::string Machine() {
  // An empty name on failure, which would show in the row for another machine's program as "()"
  // and make it fail visibly.
  utsname u;
  return ::uname(&u) == 0 ? u.machine : "";
}
// Reads the machine number from bytes 18 and 19 of the test program's own ELF header, low byte
// first. The unsigned casts matter: a byte above 0x7F would otherwise turn negative where char is
// signed and spoil the upper half. On x86-64 the bytes are 3E 00, which gives 62. The file must
// have at least 20 bytes, as any ELF program has.
uint16_t OurElfMachine() {
  const std::string head = ReadFile("/proc/self/exe").substr(0, 20);
  return static_cast<uint16_t>(static_cast<unsigned char>(head[18]) |
                               static_cast<unsigned char>(head[19]) << 8);
}

// The header of a 64-bit little-endian ELF program for `machine`, and, when
// `loader` is given, the one program header that names it (PT_INTERP).
std::string ElfProgram(uint16_t machine, const std::string& loader = "") {
  // The string starts as 64 zero bytes, and only the fields that must not be zero are filled in.
  // The result is a header and no code: enough for a reader that judges the file by its header,
  // while a real start of it could do nothing useful.
  std::string elf(64, '\0');
  // Two literals, because a hex escape takes as many hex digits as follow: in "\x7fELF" the E
  // would be read as a third digit of the escape.
  elf.replace(0, 4,
              "\x7f"
              "ELF");
  elf[4] = 2;  // 64-bit
  elf[5] = 1;  // little-endian
  elf[6] = 1;
  elf[16] = 2;  // an executable
  // The reverse of OurElfMachine: 43 becomes the bytes 2B 00, and 62 becomes 3E 00. So
  // ElfProgram(OurElfMachine(), ...) passes as a program for this machine, and only its loader is
  // left to complain about.
  elf[18] = static_cast<char>(machine & 0xFF);
  elf[19] = static_cast<char>(machine >> 8);
  // With no loader the count of program headers stays 0, so the file asks for none. The row for
  // another machine uses this form, as the machine number alone decides there.
  if (loader.empty()) return elf;
  // The offset, size and count of the program headers: they start at byte 64, measure 56 bytes and
  // there is one. Writing a single byte of each field suffices, since the values are below 128 and
  // the remaining bytes are zero already.
  elf[0x20] = 64;  // program headers right after this one
  elf[0x36] = 56;
  elf[0x38] = 1;
  std::string header(56, '\0');
  header[0] = 3;        // PT_INTERP
  // The loader's name follows both headers, at byte 64 + 56 = 120.
  header[8] = 64 + 56;  // its offset
  // The size counts the NUL that ends the name. It is written into one byte, so the loader's path
  // may have at most 254 characters. For "/lib/haltwatch-none.so.1", with 24 characters, the size
  // is 25 and the file ends after 120 + 25 = 145 bytes.
  header[32] = static_cast<char>(loader.size() + 1);
  return elf + header + loader + std::string(1, '\0');
}

// /bin/sh as the ShellScript lines name it, "/bin/sh (here /usr/bin/dash)".
std::string TheShell() {
  // The overload with an error code does not throw; when /bin/sh cannot be resolved it gives an
  // empty path, and the plain name is used. Where /bin/sh is no link and lies in a real /bin, the
  // name resolves to itself and the part in brackets is left out. The expected text so follows the
  // machine the test runs on.
  std::error_code ec;
  const std::string real = std::filesystem::canonical("/bin/sh", ec).string();
  return real.empty() || real == "/bin/sh" ? "/bin/sh" : "/bin/sh (here " + real + ")";
}

// The name of the group new files get.
std::string OwnGroup() {
  // A group without an entry in the group database is shown by its number. The name is copied into
  // the result at once, as getgrgid returns a pointer to storage that a later call may overwrite.
  const group* g = getgrgid(getegid());
  return g ? g->gr_name : std::to_string(getegid());
}

// Puts the real names into a row's texts: "@" becomes the path, "%" its folder and "&" our group.
// With the path /t/config.json, "@: open @" becomes "/t/config.json: open /t/config.json" and
// "%/bin" becomes "/t/bin". What is put in is not looked at again, so a folder with one of the
// marks in its name comes through whole. There is no escape: a row cannot hold a literal "&&" or
// "%", which is why the shell syntax row uses "||".
std::string Expand(const std::string& text, const std::string& path) {
  // Taken from the text of the path alone, so the file need not exist. The row for a missing file
  // depends on that.
  const std::string folder = std::filesystem::path(path).parent_path().string();
  std::string out;
  for (char ch : text) {
    if (ch == '@') {
      out += path;
    } else if (ch == '%') {
      out += folder;
    } else if (ch == '&') {
      out += OwnGroup();
    } else {
      out += ch;
    }
  }
  return out;
}

// Holds the message without its place. Rows put "@: entry 1: " or "@: entry 1, action 2: " in
// front and the newline behind, as it is the same for triggers and actions.
const char kNoOptions[] =
    "no \"options\" member: haltwatch cannot build it without one (write \"options\": {} for the "
    "defaults)";
// The end shared by the findings on files and folders that somebody else can write. What comes
// before it names the path, who can change it and, for write rights, the mode.
const char kOthers[] = ": they can change what haltwatch runs as root";
// The line that names the PATH of the table's cases.
const char kLookedUp[] =
    "haltwatch-check: note: programs are looked up on PATH=%/bin:/usr/bin:/bin\n";
// For entries that leave the duration out. Where 0 is written in the file the check says "duration
// 0:" without "(the default)", so the rows for that spell their own line.
const char kDrill[] =
    "@: entry 1: note: duration 0 (the default): fires the moment it is armed (a drill: its "
    "actions only print and wait)\n";
// A failure and not a note: a row that expects this line expects status 1 as well.
const char kNoActions[] =
    "@: entry 1: no actions: fires and runs nothing (add an \"actions\" list)\n";
// The harmless action of the table. It starts no program, so an entry with nothing else brings no
// PATH line into the output, and a duration of 0 beside it counts as a drill.
const char kPrint[] = R"({"type": "Print", "options": {"message": "x"}})";

// An entry that waits an hour and then runs `actions`.
std::string InAnHour(const std::string& actions) {
  // The text goes between the brackets as it is, so it can hold several actions with commas
  // between them. The 3600 seconds keep the note on duration 0 out of the output, and they keep
  // haltwatch -t waiting past its two seconds when the row passes.
  return R"([{"type": "Timeout", "options": {"duration": 3600}, "actions": [)" + actions + "]}]";
}
// JsonString turns the command into a JSON string, so quotes, tabs and even a NUL byte arrive in
// the command the check reads. The placeholders survive this step, and Expand replaces them later
// in the whole configuration.
std::string CommandEntry(const std::string& command) {
  return InAnHour(R"({"type": "Command", "options": {"command": )" + JsonString(command) + "}}");
}
std::string ScriptEntry(const std::string& path) {
  return InAnHour(R"({"type": "ShellScript", "options": {"path": )" + JsonString(path) + "}}");
}
// `options` is JSON text and is pasted as it is, while `type` is put between quotes and so must
// need no escaping. The lone Print action adds no finding of its own, so what the check says is
// about the trigger.
std::string TriggerEntry(const std::string& type, const std::string& options) {
  return R"([{"type": ")" + type + R"(", "options": )" + options + ", \"actions\": [" + kPrint +
         "]}]";
}

// Every case runs with recording fakes of sync and shutdown first on PATH:
// neither the plain check nor --actions may start one.
const Fixture kFakes[] = {
    {"bin/shutdown", 0755, "#!/bin/sh\necho \"shutdown $*\" >> \"${0%/bin/*}/ran\"\n"},
    {"bin/sync", 0755, "#!/bin/sh\necho \"sync $*\" >> \"${0%/bin/*}/ran\"\n"},
};

// Each row of the table is a small machine of its own: a folder, the files in it, a PATH, a
// configuration, and the exact text and status the check must answer with. The loop at the end
// runs the rows one by one. A new rule of the check is best covered by a new row, with a fixture
// where it depends on files.
TEST(Check, OneLineForEachFileOrEntryThatFails) {
  // A disk name of the given number of letters "d", for both sides of the longest name a directory
  // entry can have on Linux: 255 bytes can exist and brings only a note that the disk is absent,
  // 256 cannot and fails.
  auto disk = [](size_t length) {
    return TriggerEntry("UsbDisconnect", R"({"deviceName": ")" + std::string(length, 'd') + "\"}");
  };
  const std::string longest = disk(255), too_long = disk(256);
  // The start of a finding about a command. The row goes on with the command in quotes, as the
  // check shows it: a tab appears as \t and a NUL byte as \x00.
  const std::string command_is = std::string("@: entry 1, action 1: command ");
  // A row whose lines are all notes expects status 0, and one with any other finding expects 1.
  // The PATH line is printed once, and its place in `out` matters: it follows the duration line in
  // "duration 0, and a Command", but precedes the command's line in "a program that is not on
  // PATH". Rows that give a file to user 65534 take that user's name from getpwuid when the table
  // is built, or the number where there is no such name.
  const std::vector<FileCase> cases = {
      // The file and its syntax.
      {"missing file", std::nullopt, "@: open @: no such file or directory\n", 1},
      {"empty file", "", std::string("@: ") + kEndOfInput + "\n", 1},
      {"syntax error", "[\n  {\"type\": \"Timeout\",}\n]",
       "@: syntax error at line 2, column 22: unexpected '}', expected a string key\n", 1},
      {"a byte-order mark", "\xEF\xBB\xBF[]",
       "@: syntax error at line 1, column 1: unexpected '\\xef', expected a value (the file starts "
       "with a UTF-8 byte-order mark, which JSON does not allow: save it as UTF-8 without BOM)\n",
       1},
      {"object at top level: wrap it in [ ]", "{}",
       "@: type error at $: expected an array, found JSON object (the file holds one entry: wrap "
       "it in [ ] to make the list of entries haltwatch reads)\n",
       1},
      {"a comment: JSON has none", "[\n  // the key on the keyring\n  {}\n]",
       "@: syntax error at line 2, column 3: unexpected '/', expected a value or ']' (JSON has no "
       "comments: remove the comment, or put the text in a \"name\")\n",
       1},
      {"a FIFO as the configuration: refused at once, not waited on",
       std::nullopt,
       "@: @ is not a regular file (a FIFO): give the configuration file itself\n",
       1,
       0644,
       {{"config.json", 0644, "", Kind::kFifo}}},
      {"empty list", "[]", "@: no entries: nothing is armed (add an entry to the list)\n", 1},
      {"null list", "null", "@: no entries: nothing is armed (add an entry to the list)\n", 1},
      {"null entry", "[null]",
       "@: entry 1: Error parsing config: Trigger with type  does not exists (the trigger types "
       "are \"Timeout\", \"EthernetDisconnect\", \"UsbDisconnect\")\n" +
           std::string(kNoActions),
       1},
      {"a type in the wrong case and one far from all",
       R"([{"type": "USBDisconnect", "options": {}, "actions": [{"type": "Beep", "options": {}}]}])",
       "@: entry 1, action 1: Error parsing config: Action with type Beep does not exists (the "
       "action types are \"Print\", \"Timeout\", \"Command\", \"ShellScript\", \"Shutdown\")\n"
       "@: entry 1: Error parsing config: Trigger with type USBDisconnect does not exists (did you "
       "mean \"UsbDisconnect\"? the trigger types are \"Timeout\", \"EthernetDisconnect\", "
       "\"UsbDisconnect\")\n",
       1},
      // Missing parts.
      {"trigger without options, named",
       R"([{"type": "Timeout", "actions": [{"type": "Print", "options": {}}]}])",
       std::string("@: entry 1: ") + kNoOptions + "\n" + kDrill, 1},
      {"action without options, named; the rest still built",
       R"([{"type": "Timeout", "options": {"duration": 60}, "actions": [{"type": "Shutdown"}, {"type": "Command"}]}])",
       std::string("@: entry 1, action 1: ") + kNoOptions +
           "\n@: entry 1, action 2: " + kNoOptions +
           "\n@: entry 1, action 2: Error during config parsing: option command could not be "
           "parsed.\n" +
           kLookedUp,
       1,
       0644,
       {kFakes[0], kFakes[1]}},
      {"Shutdown prints its own line first",
       InAnHour(R"({"type": "Shutdown", "options": {"time": 5}})"),
       "Parsing Shutdown options failed.\n@: entry 1, action 1: type error at $.time: expected a "
       "string, found JSON number 5\n",
       1},
      {"no actions", R"([{"type": "Timeout", "options": {"duration": 60}}])", kNoActions, 1},
      {"an empty list of actions",
       R"([{"type": "Timeout", "options": {"duration": 60}, "actions": []}])", kNoActions, 1},
      // Keys.
      {"typo in an entry key",
       R"([{"type": "Timeout", "options": {"duration": 60}, "action": []}])",
       "@: entry 1: unknown key \"action\" is ignored (did you mean \"actions\"?)\n" +
           std::string(kNoActions),
       1},
      {"typo in a trigger option", TriggerEntry("Timeout", R"({"duraton": 5})"),
       "@: entry 1: unknown key \"duraton\" in \"options\" is ignored (did you mean "
       "\"duration\"?)\n" +
           std::string(kDrill),
       1},
      {"typo in a device option",
       TriggerEntry("EthernetDisconnect",
                    R"({"interfaceName": "hwnone0", "waitTilConnected": false})"),
       "@: entry 1: unknown key \"waitTilConnected\" in \"options\" is ignored (did you mean "
       "\"waitTillConnected\"?)\n@: entry 1: note: interface \"hwnone0\" is missing now (open "
       "/sys/class/net/hwnone0/operstate: no such file or directory): the trigger waits until its "
       "link is up, and prints an error every second until the interface appears\n",
       1},
      {"shortened option keys",
       R"([{"type": "UsbDisconnect", "options": {"device": "usb-a", "deviceName": "usb-a"}, "actions": [{"type": "Print", "options": {}}]},
           {"type": "EthernetDisconnect", "options": {"interface": "hwnone0", "interfaceName": "hwnone0"}, "actions": [{"type": "Print", "options": {}}]}])",
       "@: entry 1: unknown key \"device\" in \"options\" is ignored (did you mean "
       "\"deviceName\"?)\n"
       "@: entry 1: note: device \"usb-a\" is absent now: the trigger waits until it is attached\n"
       "@: entry 2: unknown key \"interface\" in \"options\" is ignored (did you mean "
       "\"interfaceName\"?)\n"
       "@: entry 2: note: interface \"hwnone0\" is missing now (open "
       "/sys/class/net/hwnone0/operstate: no such file or directory): the trigger waits until its "
       "link is up, and prints an error every second until the interface appears\n",
       1},
      {"a key far from every known one lists them",
       InAnHour(R"({"type": "ShellScript", "options": {"script": "/bin/true"}})"),
       "@: entry 1, action 1: unknown key \"script\" in \"options\" is ignored (ShellScript knows "
       "\"path\")\n@: entry 1, action 1: Error during config parsing: option path could not be "
       "parsed.\n",
       1},
      {"an option on the entry",
       R"([{"type": "Timeout", "duration": 60, "options": {}, "actions": [{"type": "Print", "options": {}}]}])",
       "@: entry 1: unknown key \"duration\" is ignored: \"duration\" is an option of Timeout and "
       "belongs in \"options\"\n" +
           std::string(kDrill),
       1},
      {"an option on the action, an action key in the options",
       InAnHour(R"({"type": "Print", "message": "x", "options": {"stage": 1}})"),
       "@: entry 1, action 1: unknown key \"message\" is ignored: \"message\" is an option of "
       "Print and belongs in \"options\"\n@: entry 1, action 1: unknown key \"stage\" in "
       "\"options\" is ignored: \"stage\" belongs on the action, beside \"options\"\n",
       1},
      {"typo in an action entry key", InAnHour(R"({"type": "Print", "options": {}, "satge": 1})"),
       "@: entry 1, action 1: unknown key \"satge\" is ignored (did you mean \"stage\"?)\n", 1},
      {"typo in an action option, counted as written",
       InAnHour(R"({"type": "Print", "options": {}, "stage": 5},
                  {"type": "Shutdown", "options": {"tme": "now"}, "stage": 0})"),
       "@: entry 1, action 2: unknown key \"tme\" in \"options\" is ignored (did you mean "
       "\"time\"?)\n" +
           std::string(kLookedUp),
       1,
       0644,
       {kFakes[0]}},
      {"a key far from every known one, shown as written",
       R"([{"type": "Timeout", "options": {"duration": 60}, "colour": 1, "\u0061ction": [], "actions": [{"type": "Print", "options": {}}]}])",
       "@: entry 1: unknown key \"colour\" is ignored (an entry knows \"name\", \"type\", "
       "\"options\", \"actions\")\n@: entry 1: unknown key \"\\u0061ction\" is ignored (did you "
       "mean \"actions\"?)\n",
       1},
      {"a key given twice",
       R"([{"type": "Timeout", "type": "Timeout", "options": {"duration": 60}, "actions": [{"type": "Print", "options": {}}]}])",
       "@: entry 1: key \"type\" is given twice: only the later value counts\n", 1},
      {"two spellings of one key",
       InAnHour(R"({"type": "Print", "options": {"message": "a", "MESSAGE": "b"}})"),
       "@: entry 1, action 1: key \"MESSAGE\" in \"options\" is given twice (first as "
       "\"message\"): only the later value counts\n",
       1},
      // Timers.
      {"a negative duration", TriggerEntry("Timeout", R"({"duration": -1})"),
       "@: entry 1: duration -1: fires the moment it is armed (give the seconds to wait, such as "
       "3600 for an hour)\n",
       1},
      {"no duration, and a Shutdown",
       R"([{"type": "Timeout", "options": {}, "actions": [{"type": "Shutdown", "options": {}}]}])",
       "@: entry 1: duration 0 (the default): fires the moment it is armed and runs a program, a "
       "script or a shutdown (give the seconds to wait, such as 3600 for an hour)\n" +
           std::string(kLookedUp),
       1,
       0644,
       {kFakes[0]}},
      {"duration 0, and a Command",
       R"([{"type": "Timeout", "options": {"duration": 0}, "actions": [{"type": "Command", "options": {"command": "true"}}]}])",
       "@: entry 1: duration 0: fires the moment it is armed and runs a program, a script or a "
       "shutdown (give the seconds to wait, such as 3600 for an hour)\n" +
           std::string(kLookedUp),
       1},
      {"duration 0 that only prints and waits: a drill",
       R"([{"type": "Timeout", "options": {"duration": 0}, "actions": [{"type": "Print", "options": {}}, {"type": "Timeout", "options": {}}]}])",
       "@: entry 1: note: duration 0: fires the moment it is armed (a drill: its actions only "
       "print and wait)\n",
       0},
      // Devices.
      {"absent disk, not waited for",
       TriggerEntry("UsbDisconnect",
                    R"({"deviceName": "haltwatch-no-such-disk", "waitTillConnected": false})"),
       "@: entry 1: device \"haltwatch-no-such-disk\" is absent from /dev/disk/by-id/ now and "
       "waitTillConnected is false: arming fires at once\n",
       1},
      {"absent disk, waited for: a note only",
       TriggerEntry("UsbDisconnect", R"({"deviceName": "haltwatch-no-such-disk"})"),
       "@: entry 1: note: device \"haltwatch-no-such-disk\" is absent now: the trigger waits "
       "until it is attached\n",
       0},
      {"the whole path as the disk name",
       TriggerEntry("UsbDisconnect", R"({"deviceName": "/dev/disk/by-id/usb-X_1-0:0"})"),
       "@: entry 1: deviceName \"/dev/disk/by-id/usb-X_1-0:0\": it can only be an entry's name "
       "under /dev/disk/by-id, never a path (write \"usb-X_1-0:0\")\n",
       1},
      {"a device's own path as the disk name",
       TriggerEntry("UsbDisconnect", R"({"deviceName": "/dev/haltwatch-sdz9"})"),
       "@: entry 1: deviceName \"/dev/haltwatch-sdz9\": it can only be an entry's name under "
       "/dev/disk/by-id, never a path (write the name that ls -l /dev/disk/by-id/ shows for the "
       "disk)\n",
       1},
      {"keys written as comments: notes",
       R"([{"_comment": "the desk cable", "type": "Timeout", "options": {"duration": 60, "#": "an hour"},
           "actions": [{"type": "Print", "options": {}, "note": "says x"}]}])",
       "@: entry 1: note: unknown key \"_comment\" is ignored: it reads as a comment, and "
       "haltwatch skips every key it does not know\n@: entry 1: note: unknown key \"#\" in "
       "\"options\" is ignored: it reads as a comment, and haltwatch skips every key it does not "
       "know\n@: entry 1, action 1: note: unknown key \"note\" is ignored: it reads as a "
       "comment, and haltwatch skips every key it does not know\n",
       0},
      {"the placeholder of our examples",
       TriggerEntry("UsbDisconnect", R"({"deviceName": "usb-SanDisk_Cruzer_4C53000123-0:0"})"),
       "@: entry 1: note: deviceName \"usb-SanDisk_Cruzer_4C53000123-0:0\" is the placeholder of "
       "our examples: put your disk's name from ls -l /dev/disk/by-id/ there\n@: entry 1: note: "
       "device \"usb-SanDisk_Cruzer_4C53000123-0:0\" is absent now: the trigger waits until it is "
       "attached\n",
       0},
      {"missing interface, not waited for",
       TriggerEntry("EthernetDisconnect",
                    R"({"interfaceName": "hwnone0", "waitTillConnected": false})"),
       "@: entry 1: interface \"hwnone0\" is missing now (open /sys/class/net/hwnone0/operstate: "
       "no such file or directory) and waitTillConnected is false: arming fires at once\n",
       1},
      {"missing interface, waited for: the note says the run prints an error every second",
       TriggerEntry("EthernetDisconnect", R"({"interfaceName": "hwnone0"})"),
       "@: entry 1: note: interface \"hwnone0\" is missing now (open "
       "/sys/class/net/hwnone0/operstate: no such file or directory): the trigger waits until its "
       "link is up, and prints an error every second until the interface appears\n",
       0},
      {"an interface name with a slash",
       TriggerEntry("EthernetDisconnect", R"({"interfaceName": "/sys/class/net/eth0"})"),
       "@: entry 1: interfaceName \"/sys/class/net/eth0\": an interface name holds no \"/\" and "
       "no NUL byte: write the name that ip link shows\n",
       1},
      {"an interface name of 16 bytes",
       TriggerEntry("EthernetDisconnect", R"({"interfaceName": "enp0s31f6-uplink"})"),
       "@: entry 1: interfaceName \"enp0s31f6-uplink\": it is longer than 15 bytes, which no "
       "interface name can be: write the name that ip link shows\n",
       1},
      {"a disk name no directory entry can have",
       TriggerEntry("UsbDisconnect", R"({"deviceName": "a\u0000b"})"),
       "@: entry 1: device \"a\\x00b\" can never be an entry of /dev/disk/by-id/: it holds a NUL "
       "byte\n",
       1},
      {"a disk name of 255 bytes can exist", longest,
       "@: entry 1: note: device \"" + std::string(255, 'd') +
           "\" is absent now: the trigger waits until it is attached\n",
       0},
      {"a disk name of 256 bytes cannot", too_long,
       "@: entry 1: device \"" + std::string(256, 'd') +
           "\" can never be an entry of /dev/disk/by-id/: it is longer than 255 bytes\n",
       1},
      // Commands.
      {"a program that is not on PATH", CommandEntry("unmount /mnt"),
       std::string(kLookedUp) + command_is +
           "\"unmount /mnt\": program \"unmount\" is not found on PATH=%/bin:/usr/bin:/bin: check "
           "its name, or give its full path\n",
       1},
      {"a program by a path that does not exist", CommandEntry("%/nothing/wipe"),
       std::string(kLookedUp) + command_is +
           "\"%/nothing/wipe\": program \"%/nothing/wipe\": stat %/nothing/wipe: no such file or "
           "directory\n",
       1},
      {"shell syntax in a Command",
       CommandEntry("sync || echo done"),
       std::string(kLookedUp) + command_is +
           "\"sync || echo done\": \"||\" is shell syntax, but a Command runs no shell: sync "
           "receives \"||\", \"echo\", \"done\" as its arguments (use a ShellScript for this)\n",
       1,
       0644,
       {kFakes[1]}},
      {"a redirection in a Command",
       CommandEntry("sync > /dev/null 2> /dev/null"),
       std::string(kLookedUp) + command_is +
           "\"sync > /dev/null 2> /dev/null\": \">\", \"2>\" are shell syntax, but a Command runs "
           "no shell: sync receives \">\", \"/dev/null\", \"2>\", \"/dev/null\" as its arguments "
           "(use a ShellScript for this)\n",
       1,
       0644,
       {kFakes[1]}},
      {"a shell built-in", CommandEntry("cd /"),
       std::string(kLookedUp) + command_is +
           "\"cd /\": cd is a shell built-in, and no program cd is on PATH=%/bin:/usr/bin:/bin: a "
           "Command runs no shell (use a ShellScript for this)\n",
       1},
      {"quotes, $, ~ and backquotes reach the program as written",
       CommandEntry("sync 'a b' $HOME ~/keys `date` https://x/?a=1;b=2"),
       std::string(kLookedUp) + command_is +
           "\"sync 'a b' $HOME ~/keys `date` https://x/?a=1;b=2\": \"'a\", \"b'\", \"$HOME\", "
           "\"~/keys\", \"`date`\" mean something only to a shell (quotes, a variable, a home "
           "folder, a command substitution), but a Command runs no shell: sync receives \"'a\", "
           "\"b'\", \"$HOME\", \"~/keys\", \"`date`\", \"https://x/?a=1;b=2\" as its arguments, as "
           "written (use a ShellScript for this)\n",
       1,
       0644,
       {kFakes[1]}},
      {"a pattern that no shell expands", CommandEntry("rm -rf /srv/haltwatch-vault/*"),
       std::string(kLookedUp) + command_is +
           "\"rm -rf /srv/haltwatch-vault/*\": \"/srv/haltwatch-vault/*\" means something only to "
           "a shell (a pattern), but a Command runs no shell: rm receives \"-rf\", "
           "\"/srv/haltwatch-vault/*\" as its arguments, as written (use a ShellScript for this)\n",
       1},
      {"quotes meant to group a shell's script", CommandEntry("bash -c 'sync; umount /mnt/x'"),
       std::string(kLookedUp) + command_is +
           "\"bash -c 'sync; umount /mnt/x'\": \"'sync;\", \"/mnt/x'\" mean something only to a "
           "shell (quotes, an operator), but a Command runs no shell: bash receives \"-c\", "
           "\"'sync;\", \"umount\", \"/mnt/x'\" as its arguments, as written (use a ShellScript "
           "for this)\n",
       1},
      {"a redirection stuck to its file",
       CommandEntry("sync 2>/dev/null"),
       std::string(kLookedUp) + command_is +
           "\"sync 2>/dev/null\": \"2>/dev/null\" is shell syntax, but a Command runs no shell: "
           "sync receives \"2>/dev/null\" as its arguments (use a ShellScript for this)\n",
       1,
       0644,
       {kFakes[1]}},
      {"find's own patterns and ; pass",
       CommandEntry("find /srv/haltwatch-vault -name *.key -exec shred -u {} ;"), kLookedUp, 0},
      {"a variable set before the program",
       CommandEntry("LANG=C sync"),
       std::string(kLookedUp) + command_is +
           "\"LANG=C sync\": LANG=C sets a variable only in a shell: a Command runs no shell, and "
           "takes it for the name of a program (write env LANG=C PROGRAM ..., or use a "
           "ShellScript)\n",
       1,
       0644,
       {kFakes[1]}},
      {"a dash that is not \"-\"",
       CommandEntry("sync \u2013f"),
       std::string(kLookedUp) + command_is +
           "\"sync \u2013f\": \"\u2013f\" starts with \"\u2013\" (U+2013), not with \"-\": "
           "sync takes it for a name, not for an option (write \"-f\")\n",
       1,
       0644,
       {kFakes[1]}},
      {"a Command of white space only", CommandEntry(" \t "),
       std::string(kLookedUp) + command_is +
           "\" \\t \": it holds no word, and the run fails with \"Command is empty\"\n",
       1},
      {"a NUL in a Command word",
       CommandEntry(std::string("sync a\0b", 8)),
       std::string(kLookedUp) + command_is +
           "\"sync a\\x00b\": word 2 holds a NUL byte, which the run refuses (fork/exec "
           "%/bin/sync: "
           "invalid argument)\n",
       1,
       0644,
       {kFakes[1]}},
      {"a program that others can change",
       CommandEntry("wipe"),
       std::string(kLookedUp) +
           "@: entry 1, action 1: %/bin/wipe is writable by every user and "
           "group & (mode 0777)" +
           kOthers + "\n",
       1,
       0644,
       {{"bin/wipe", 0777, "#!/bin/sh\n"}}},
      {"a PATH folder that others can write, searched first",
       CommandEntry("sync"),
       "haltwatch-check: note: programs are looked up on PATH=%/open:%/bin:/usr/bin:/bin\n"
       "@: entry 1, action 1: PATH folder %/open, searched before %/bin/sync, is writable by every "
       "user and group & (mode 1777): they can put a program sync there that haltwatch runs as "
       "root\n",
       1,
       0644,
       {{"open", 01777, std::nullopt}, kFakes[1]},
       "%/open:%/bin:/usr/bin:/bin"},
      // Scripts.
      {"a missing script", ScriptEntry("%/s.sh"),
       "@: entry 1, action 1: path \"%/s.sh\": lstat %/s.sh: no such file or directory\n", 1},
      {"a missing script in a folder others can write",
       ScriptEntry("%/open/s.sh"),
       "@: entry 1, action 1: path \"%/open/s.sh\": lstat %/open/s.sh: no such file or "
       "directory\n@: entry 1, action 1: %/open/s.sh does not exist yet, and %/open is writable by "
       "every user and group & (mode 1777): they can put there what haltwatch runs as root\n",
       1,
       0644,
       {{"open", 01777, std::nullopt}}},
      {"a folder as the script",
       ScriptEntry("%/d"),
       "@: entry 1, action 1: path \"%/d\": is a directory, not a script file\n",
       1,
       0644,
       {{"d", 0755, std::nullopt}}},
      {"a script without its execute bit",
       ScriptEntry("%/s.sh"),
       "@: entry 1, action 1: path \"%/s.sh\": has no execute bit, so the run refuses it (chmod "
       "+x %/s.sh)\n",
       1,
       0644,
       {{"s.sh", 0644, "exit 0\n"}}},
      {"a relative script path, taken from the working folder",
       ScriptEntry("s.sh"),
       "@: entry 1, action 1: note: path \"s.sh\" is relative: the run takes it from its working "
       "folder, here %/s.sh\n",
       0,
       0644,
       {{"s.sh", 0755, "exit 0\n"}}},
      {"a group-writable script",
       ScriptEntry("%/s.sh"),
       "@: entry 1, action 1: %/s.sh is writable by group & (mode 0775)" + std::string(kOthers) +
           "\n",
       1,
       0644,
       {{"s.sh", 0775, "exit 0\n"}}},
      // Shutdown.
      {"a time that shutdown does not take",
       InAnHour(R"({"type": "Shutdown", "options": {"time": "in five minutes"}})"),
       std::string(kLookedUp) +
           "@: entry 1, action 1: time \"in five minutes\": shutdown -h takes now, +M (in M "
           "minutes) or HH:MM (24-hour clock)\n",
       1,
       0644,
       {kFakes[0]}},
      {"times that shutdown takes",
       InAnHour(
           R"({"type": "Shutdown", "options": {"time": "+5"}}, {"type": "Shutdown", "options": {"time": "23:59"}}, {"type": "Shutdown", "options": {"time": ""}})"),
       kLookedUp,
       0,
       0644,
       {kFakes[0]}},
      {"no shutdown on PATH", InAnHour(R"({"type": "Shutdown", "options": {}})"),
       std::string(kLookedUp) +
           "@: entry 1, action 1: program \"shutdown\" is not found on PATH=%/bin:/usr/bin:/bin: "
           "check its name, or give its full path\n",
       1},
      // What runs, followed to the end.
      {"a #! interpreter that does not exist",
       CommandEntry("wipe"),
       std::string(kLookedUp) + command_is +
           "\"wipe\": program \"wipe\"'s interpreter \"/haltwatch-none/interp\": stat "
           "/haltwatch-none/interp: no such file or directory, so the run fails with \"fork/exec "
           "%/bin/wipe: no such file or directory\"\n",
       1,
       0644,
       {{"bin/wipe", 0755, "#!/haltwatch-none/interp\n"}}},
      {"a #! line saved with CRLF",
       CommandEntry("wipe"),
       std::string(kLookedUp) + command_is +
           "\"wipe\": program \"wipe\": its #! line ends in \\r (the file has CRLF line ends), so "
           "the kernel looks for the interpreter \"/bin/sh\\r\", which does not exist (save it "
           "with LF line ends: sed -i 's/\\r$//' %/bin/wipe)\n",
       1,
       0644,
       {{"bin/wipe", 0755, "#!/bin/sh\r\nsync\r\n"}}},
      {"#!/usr/bin/env with a program that is not on PATH",
       CommandEntry("wipe"),
       std::string(kLookedUp) + command_is +
           "\"wipe\": program \"wipe\"'s #! program \"haltwatch-no-such-shell\" is not found on "
           "PATH=%/bin:/usr/bin:/bin: check its name, or give its full path\n",
       1,
       0644,
       {{"bin/wipe", 0755, "#!/usr/bin/env haltwatch-no-such-shell\n"}}},
      {"an interpreter that others can change",
       CommandEntry("wipe"),
       std::string(kLookedUp) + "@: entry 1, action 1: %/interp is writable by every user and " +
           "group & (mode 0777)" + kOthers + "\n",
       1,
       0644,
       {{"bin/wipe", 0755, "#!{dir}/interp -e\n"}, {"interp", 0777, "#!/bin/sh\n"}}},
      {"an interpreter owned by another user",
       CommandEntry("wipe"),
       std::string(kLookedUp) + "@: entry 1, action 1: %/interp is owned by user " +
           (getpwuid(65534) ? getpwuid(65534)->pw_name : "65534") + ", who can change it" +
           kOthers + "\n",
       1,
       0644,
       {{"bin/wipe", 0755, "#!{dir}/interp\n"},
        {"interp", 0755, "#!/bin/sh\n", Kind::kFile, 65534}}},
      {"a program that is neither a script nor a program for this machine",
       CommandEntry("wipe"),
       std::string(kLookedUp) + command_is +
           "\"wipe\": program \"wipe\" is neither a #! script nor a program for this machine (it "
           "starts \"sync\"): write #!/bin/sh as its first line if it is a script: the run fails "
           "with \"fork/exec %/bin/wipe: exec format error\"\n",
       1,
       0644,
       {{"bin/wipe", 0755, "sync\n"}}},
      {"a program for another machine",
       CommandEntry("wipe"),
       std::string(kLookedUp) + command_is +
           "\"wipe\": program \"wipe\" is a program for SPARC V9, which this machine (" +
           Machine() +
           ") cannot run: the run fails with \"fork/exec %/bin/wipe: exec format error\"\n",
       1,
       0644,
       {{"bin/wipe", 0755, ElfProgram(43)}}},
      {"a program whose loader is missing",
       CommandEntry("wipe"),
       std::string(kLookedUp) + command_is +
           "\"wipe\": program \"wipe\" needs the loader \"/lib/haltwatch-none.so.1\", which is "
           "missing (stat /lib/haltwatch-none.so.1: no such file or directory), so the run fails "
           "with \"fork/exec %/bin/wipe: no such file or directory\"\n",
       1,
       0644,
       {{"bin/wipe", 0755, ElfProgram(OurElfMachine(), "/lib/haltwatch-none.so.1")}}},
      {"a FIFO for a program",
       CommandEntry("wipe"),
       std::string(kLookedUp) + command_is +
           "\"wipe\": program \"wipe\" is a FIFO, not a file that can run: the run fails with "
           "\"fork/exec %/bin/wipe: permission denied\"\n",
       1,
       0644,
       {{"bin/wipe", 0755, "", Kind::kFifo}}},
      // A wrapper's program gets every check the program gets.
      {"nice's program, missing where others can make it",
       CommandEntry("nice -n 5 %/open/wipe.sh"),
       std::string(kLookedUp) + command_is +
           "\"nice -n 5 %/open/wipe.sh\": nice's program \"%/open/wipe.sh\": stat %/open/wipe.sh: "
           "no such file or directory\n@: entry 1, action 1: %/open/wipe.sh does not exist yet, "
           "and "
           "%/open is writable by every user and group & (mode 1777): they can put there what "
           "haltwatch runs as root\n",
       1,
       0644,
       {{"open", 01777, std::nullopt}}},
      {"timeout's program, after its own options, that others can change",
       CommandEntry("timeout -k 5 --signal=TERM 30 wipe --now"),
       std::string(kLookedUp) + "@: entry 1, action 1: %/bin/wipe is writable by every user and " +
           "group & (mode 0777)" + kOthers + "\n",
       1,
       0644,
       {{"bin/wipe", 0777, "#!/bin/sh\n"}}},
      {"env's own PATH, with a folder that does not exist yet",
       CommandEntry("env -u HOME PATH=%/open/x:/usr/bin:/bin sync"),
       std::string(kLookedUp) +
           "@: entry 1, action 1: PATH folder %/open/x, searched before /usr/bin/sync, does not "
           "exist, and %/open is writable by every user and group & (mode 1777): they can make it "
           "and put a program sync there that haltwatch runs as root\n",
       1,
       0644,
       {{"open", 01777, std::nullopt}}},
      {"a shell's script that others can write",
       CommandEntry("sh -e %/open/x.sh"),
       std::string(kLookedUp) + "@: entry 1, action 1: %/open/x.sh is writable by every user " +
           "and group & (mode 0666)" + kOthers + "\n",
       1,
       0644,
       {{"open", 01777, std::nullopt}, {"open/x.sh", 0666, "sync\n"}}},
      {"a program a wrapper is given that does not exist",
       CommandEntry("setsid -f haltwatch-no-such-program"),
       std::string(kLookedUp) + command_is +
           "\"setsid -f haltwatch-no-such-program\": setsid's program "
           "\"haltwatch-no-such-program\" is not found on PATH=%/bin:/usr/bin:/bin: check its "
           "name, or give its full path\n",
       1},
      // Who else can change what runs: every PATH entry before the hit.
      {"a PATH folder that does not exist yet, where others can make it",
       CommandEntry("sync"),
       "haltwatch-check: note: programs are looked up on PATH=%/open/bin:%/bin:/usr/bin:/bin\n"
       "@: entry 1, action 1: PATH folder %/open/bin, searched before %/bin/sync, does not exist, "
       "and %/open is writable by every user and group & (mode 1777): they can make it and put a "
       "program sync there that haltwatch runs as root\n",
       1,
       0644,
       {{"open", 01777, std::nullopt}, kFakes[1]},
       "%/open/bin:%/bin:/usr/bin:/bin"},
      {"a PATH entry that is a link to nothing, where others can make it",
       CommandEntry("sync"),
       "haltwatch-check: note: programs are looked up on PATH=%/gone:%/bin:/usr/bin:/bin\n"
       "@: entry 1, action 1: PATH folder %/gone, searched before %/bin/sync, leads to "
       "%/open/bin, which does not exist, and %/open is writable by every user and group & (mode "
       "1777): they can make it and put a program sync there that haltwatch runs as root\n",
       1,
       0644,
       {{"open", 01777, std::nullopt}, {"gone", 0777, "{dir}/open/bin", Kind::kLink}, kFakes[1]},
       "%/gone:%/bin:/usr/bin:/bin"},
      {"a root-owned PATH folder in a folder another user owns",
       CommandEntry("sync"),
       "haltwatch-check: note: programs are looked up on PATH=%/theirs/bin:%/bin:/usr/bin:/bin\n"
       "@: entry 1, action 1: PATH folder %/theirs/bin, searched before %/bin/sync: %/theirs is "
       "owned by user " +
           std::string(getpwuid(65534) ? getpwuid(65534)->pw_name : "65534") +
           ", who can change it: they can put a program sync in %/theirs/bin that haltwatch runs "
           "as root\n",
       1,
       0644,
       {{"theirs", 0755, std::nullopt, Kind::kFile, 65534},
        {"theirs/bin", 0755, std::nullopt},
        kFakes[1]},
       "%/theirs/bin:%/bin:/usr/bin:/bin"},
      {"an ACL names the user who can write",
       ScriptEntry("%/s.sh"),
       "@: entry 1, action 1: %/s.sh is writable by user " +
           std::string(getpwuid(65534) ? getpwuid(65534)->pw_name : "65534") +
           " (mode 0775, with an ACL)" + kOthers + "\n",
       1,
       0644,
       {{"s.sh", 0755, "exit 0\n", Kind::kFile, -1, 65534}}},
      // What the ShellScript's shell does with it.
      {"a script for another interpreter",
       ScriptEntry("%/s.sh"),
       "@: entry 1, action 1: path \"%/s.sh\": its first line \"#!/usr/bin/haltwatch-other-shell\" "
       "asks for /usr/bin/haltwatch-other-shell, but a ShellScript always runs it with " +
           TheShell() +
           ", which takes that line for a comment (run it with a Command "
           "\"/usr/bin/haltwatch-other-shell %/s.sh\" instead, or write it for sh)\n",
       1,
       0644,
       {{"s.sh", 0755, "#!/usr/bin/haltwatch-other-shell\nexit 0\n"}}},
      {"a script whose #! line gives the shell an option",
       ScriptEntry("%/s.sh"),
       "@: entry 1, action 1: path \"%/s.sh\": its first line \"#!/bin/sh -e\" gives /bin/sh "
       "\"-e\", but a ShellScript runs " +
           TheShell() +
           " without it, which takes that line for a comment (set it in the script instead, such "
           "as set -e)\n",
       1,
       0644,
       {{"s.sh", 0755, "#!/bin/sh -e\nexit 0\n"}}},
      {"a script saved with CRLF",
       ScriptEntry("%/s.sh"),
       "@: entry 1, action 1: path \"%/s.sh\": it has CRLF line ends, so /bin/sh reads a \\r at "
       "the end of every line and its commands fail (save it with LF line ends: sed -i 's/\\r$//' "
       "%/s.sh)\n",
       1,
       0644,
       {{"s.sh", 0755, "#!/bin/sh\r\nsync\r\n"}}},
      {"a script with a syntax error for sh",
       ScriptEntry("%/s.sh"),
       "@: entry 1, action 1: path \"%/s.sh\": /bin/sh -n finds an error in it, so the run stops "
       "there: \"%/s.sh: 2: Syntax error: \\\"(\\\" unexpected\"\n",
       1,
       0644,
       {{"s.sh", 0755, "#!/bin/sh\nkeys=(a b)\n"}}},
      // The order things happen in.
      {"a Shutdown now beside the wipe",
       InAnHour(
           R"({"type": "ShellScript", "options": {"path": "%/s.sh"}}, {"type": "Print", "options": {}}, {"type": "Shutdown", "options": {}})"),
       std::string(kLookedUp) +
           "@: entry 1, action 3: time \"now\": shutdown may power off before action 1 "
           "(ShellScript \"%/s.sh\", in the same stage) ends: put the Shutdown in a later stage "
           "(\"stage\": 1)\n",
       1,
       0644,
       {{"s.sh", 0755, "exit 0\n"}, kFakes[0]}},
      {"a Shutdown now before a Command",
       InAnHour(
           R"({"type": "Shutdown", "options": {"time": "now"}, "stage": 1}, {"type": "Command", "options": {"command": "sync"}, "stage": 2}, {"type": "Print", "options": {}, "stage": 3})"),
       std::string(kLookedUp) +
           "@: entry 1, action 1: time \"now\": shutdown may power off before action 2 (Command "
           "\"sync\", in stage 2) ends: put the Shutdown in a later stage (\"stage\": 3)\n",
       1,
       0644,
       {kFakes[0], kFakes[1]}},
      {"a Timeout beside a Shutdown",
       InAnHour(
           R"({"type": "Timeout", "options": {"duration": 30}}, {"type": "Shutdown", "options": {"time": "+5"}})"),
       "@: entry 1, action 1: Timeout of 30 s in the same stage as the Shutdown of action 2 "
       "delays nothing: the actions of a stage all start at once (put the Shutdown in a later "
       "stage (\"stage\": 1))\n" +
           std::string(kLookedUp),
       1,
       0644,
       {kFakes[0]}},
      {"an entry after one that shuts down now",
       R"([{"type": "Timeout", "options": {"duration": 60}, "actions": [{"type": "Shutdown", "options": {"time": null}}]},
           {"type": "EthernetDisconnect", "options": {"interfaceName": "hwnone0"}, "actions": [)" +
           std::string(kPrint) + "]}]",
       std::string(kLookedUp) +
           "@: entry 2: note: interface \"hwnone0\" is missing now (open "
           "/sys/class/net/hwnone0/operstate: no such file or directory): the trigger waits until "
           "its link is up, and prints an error every second until the interface appears\n"
           "@: entry 2: never armed: entries are armed one after another, and entry 1 shuts the "
           "machine down (time \"now\") once it fires (give this entry a file of its own, armed "
           "by a haltwatch of its own)\n",
       1,
       0644,
       {kFakes[0]}},
      {"two entries on one disk: a note",
       R"([{"type": "UsbDisconnect", "options": {"deviceName": "haltwatch-no-such-disk"}, "actions": [)" +
           std::string(kPrint) +
           R"(]}, {"type": "UsbDisconnect", "options": {"deviceName": "haltwatch-no-such-disk"}, "actions": [)" +
           kPrint + "]}]",
       "@: entry 1: note: device \"haltwatch-no-such-disk\" is absent now: the trigger waits until "
       "it is attached\n@: entry 2: note: device \"haltwatch-no-such-disk\" is absent now: the "
       "trigger waits until it is attached\n@: entry 2: note: entry 1 watches disk "
       "\"haltwatch-no-such-disk\" too, and entries are armed one after another: this one is armed "
       "only once entry 1 has fired, and fires only when the disk is pulled again, after it came "
       "back\n",
       0},
      {"an action that removes what another of its stage works on",
       InAnHour(
           R"({"type": "Command", "options": {"command": "find %/vault -type f -exec shred -u {} +"}},
                   {"type": "Command", "options": {"command": "rm -rf %/vault/"}})"),
       std::string(kLookedUp) +
           "@: entry 1, action 2: it removes %/vault, which action 1 (Command \"find %/vault "
           "-type f -exec shred -u {} +\", in the same stage) works on at the same time: the "
           "actions of a stage all start at once, so it may be gone before that one ends (give "
           "this one a later stage (\"stage\": 1))\n",
       1},
      {"two actions of a stage on different paths pass",
       InAnHour(R"({"type": "Command", "options": {"command": "ls %/gnupg"}},
                   {"type": "Command", "options": {"command": "rm -rf %/gnupg/private-keys-v1.d"}})"),
       kLookedUp, 0},
      {"a script that asks a question nobody can answer",
       ScriptEntry("%/s.sh"),
       "@: entry 1, action 1: path \"%/s.sh\": line 5 reads standard input (\"read answer\"), "
       "which is /dev/null when haltwatch runs it: read gets nothing, and nobody can answer (take "
       "the question out, or give read its input with <)\n",
       1,
       0644,
       {{"s.sh", 0755,
         "#!/bin/sh\nwhile read l; do :; done < /etc/hostname\necho a | read b\nprintf 'Wipe? '\n"
         "read answer\n[ \"$answer\" = y ] || exit 0\n"}}},
      // Wording.
      {"a zero-width space in a key is shown",
       InAnHour("{\"type\": \"Print\", \"options\": {}, \"\xE2\x80\x8Bstage\": 1}"),
       "@: entry 1, action 1: unknown key \"\\u200bstage\" is ignored (did you mean \"stage\"?)\n",
       1},
      {"an invisible character in a type is shown",
       InAnHour("{\"type\": \"Print\xE2\x80\x8B\", \"options\": {}}"),
       "@: entry 1, action 1: Error parsing config: Action with type Print\xE2\x80\x8B does not "
       "exists (the type is \"Print\\u200b\"; did you mean \"Print\"? the action types are "
       "\"Print\", \"Timeout\", \"Command\", \"ShellScript\", \"Shutdown\")\n",
       1},
      // The file itself.
      {"a world-writable file", InAnHour(kPrint),
       "@: @ is writable by every user (mode 0646)" + std::string(kOthers) + "\n", 1, 0646},
      {"keys in other cases",
       "[{\"TYPE\": \"Timeout\", \"Options\": {\"DURATION\": 5}, \"Actions\": [{\"Type\": "
       "\"Print\", \"Options\": {}}]}]",
       "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each row, so that fixtures, the configuration and the "ran" file of one
    // row cannot be seen by the next.
    TempDir dir;
    const std::string path = dir.path() + "/config.json";
    bool as_root = true;
    // Becomes false when a fixture is to be given to another user and the test does not run as
    // root. An ACL needs no such test, since the owner of a file may set one.
    for (const Fixture& f : c.fixtures) as_root = as_root && (f.owner < 0 || geteuid() == 0);
    if (!as_root) {
      std::cout << "skipped \"" << c.name << "\": needs root to give a file to another user\n";
      // Goes on with the next row. GTEST_SKIP would leave the whole test here and drop the rows
      // behind this one, so a printed line tells of the gap.
      continue;
    }
    // Made before the configuration is written. In the FIFO row the fixture is config.json itself,
    // and the row has no content, so nothing is written over it.
    for (const Fixture& f : c.fixtures) MakeFixture(dir, f);
    // A row without content leaves the path empty, or leaves it to a fixture. The placeholders are
    // replaced before writing, so the check finds real paths in the file and can only answer with
    // real paths.
    if (c.content) dir.Write("config.json", Expand(*c.content, path), c.mode);
    RunOptions options;
    options.env["PATH"] = Expand(c.path, path);
    // The working folder gives a meaning to the relative script path "s.sh": the check must
    // resolve it to the case's own folder, and its note names that place.
    options.cwd = dir.path();
    RunResult r = Check({path}, options);
    // As an example, the group-writable script in /t with our group "root" must give
    // "/t/config.json: entry 1, action 1: /t/s.sh is writable by group root (mode 0775): they can
    // change what haltwatch runs as root", and nothing else.
    EXPECT_EQ(r.out, Expand(c.out, path));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, c.status);
    // Ties the two programs together: what the check accepts, haltwatch has to accept too. Rows
    // with status 1 are left out, because the check also fails files that haltwatch would take,
    // such as one with a misspelt key that is merely ignored.
    if (c.status == 0) ExpectHaltwatchTakes(path, options);
    // The test forms look programs up; they start none of them.
    Check({"--actions", path}, options);
    EXPECT_FALSE(Exists(dir.path() + "/ran")) << ReadFile(dir.path() + "/ran");
  }
}

// What only the kernel can show: link states, /dev/disk, mounts. Each case
// runs the check in a network and mount namespace of its own, with a fresh
// sysfs, a /run without systemd and a /dev of its own (the real /dev/null
// bound back in), after the case's set-up ("%" stands for its folder).
TEST(Check, WhatTheMachineShows) {
  // `setup` is shell text that is put straight before exec "$@", so it must be empty or end in a
  // separator such as "; ". Most rows stop at `out`: status 1 is the default here, and a row with
  // notes alone has to write 0.
  struct MachineCase {
    const char* name;
    std::string setup;
    std::string content;
    std::string out;  // "@" the file, "%" its folder
    int status = 1;
    const char* path = "%/bin:/usr/bin:/bin";
  };
  // Plain files play the disks, since the new /dev holds no devices. The links "../../sdz1" lead
  // from a folder such as /dev/disk/by-uuid up to /dev/sdz1. by-id is not in the list because the
  // common script makes it before any set-up runs.
  const std::string in_disks =
      "mkdir -p /dev/disk/by-uuid /dev/disk/by-label; touch /dev/sdy /dev/sdz1; ";
  // The veth pair shows the case of one interface on top of another: hwa and hwb are each other's
  // peers, both up, in a network namespace where no such names exist yet. In the noexec row the
  // folder %/nx is the first of its PATH, so the same program is tried by its full path and by its
  // name.
  const std::vector<MachineCase> cases = {
      {"a link state that is never down", "",
       TriggerEntry("EthernetDisconnect", R"({"interfaceName": "lo"})"),
       "@: entry 1: interface \"lo\" has the link state \"unknown\", which its driver never turns "
       "into \"down\": no pulled cable fires it, only ip link set lo down does (watch the "
       "interface your cable is in; ip -br link lists them)\n"},
      {"an interface on top of another one",
       "ip link add hwa type veth peer name hwb; ip link set hwa up; ip link set hwb up; ",
       TriggerEntry("EthernetDisconnect", R"({"interfaceName": "hwa"})"),
       "@: entry 1: interface \"hwa\" lies on \"hwb\": a pulled cable below shows as "
       "lowerlayerdown, which does not fire; watch hwb instead\n"},
      {"a file system's UUID for the disk",
       in_disks + "ln -s ../../sdz1 /dev/disk/by-uuid/6A1C-2B3F; ln -s ../../sdz1 "
                  "/dev/disk/by-id/usb-Kingston_DT_408D-0:0-part1; ",
       TriggerEntry("UsbDisconnect", R"({"deviceName": "6A1C-2B3F"})"),
       "@: entry 1: deviceName \"6A1C-2B3F\" is a name in /dev/disk/by-uuid, but the trigger "
       "looks for it in /dev/disk/by-id/, where it never is, so it waits for ever (write "
       "\"usb-Kingston_DT_408D-0:0-part1\", the same disk's name there)\n"},
      {"a label of a disk with no by-id name",
       in_disks + "ln -s ../../sdz1 /dev/disk/by-label/SECRETS; ",
       TriggerEntry("UsbDisconnect", R"({"deviceName": "SECRETS", "waitTillConnected": false})"),
       "@: entry 1: deviceName \"SECRETS\" is a name in /dev/disk/by-label, but the trigger looks "
       "for it in /dev/disk/by-id/, where it never is, so arming fires at once (that disk has no "
       "name in /dev/disk/by-id/: pick one that ls -l /dev/disk/by-id/ lists)\n"},
      {"two names of one disk in two entries",
       in_disks + "ln -s ../../sdy /dev/disk/by-id/usb-A-0:0; ln -s ../../sdy "
                  "/dev/disk/by-id/wwn-0x5-0:0; ",
       R"([{"type": "UsbDisconnect", "options": {"deviceName": "usb-A-0:0"}, "actions": [)" +
           std::string(kPrint) +
           R"(]}, {"type": "UsbDisconnect", "options": {"deviceName": "wwn-0x5-0:0"}, "actions": [)" +
           kPrint + "]}]",
       "@: entry 2: note: entry 1 watches the same disk, as \"usb-A-0:0\", and entries are armed "
       "one after another: this one is armed only once entry 1 has fired, and fires only when the "
       "disk is pulled again, after it came back\n",
       0},
      {"a program on a noexec mount, by its path and on PATH",
       "mkdir -p %/nx; mount -t tmpfs -o noexec tmpfs %/nx; printf '#!/bin/sh\\n' > %/nx/wipe; "
       "chmod 755 %/nx/wipe; ",
       InAnHour(R"({"type": "Command", "options": {"command": "%/nx/wipe"}},
                   {"type": "Command", "options": {"command": "wipe"}})"),
       "haltwatch-check: note: programs are looked up on PATH=%/nx:/usr/bin:/bin\n@: entry 1, "
       "action 1: command \"%/nx/wipe\": program \"%/nx/wipe\" lies on a noexec mount (%/nx), "
       "where the kernel runs nothing: the run fails with \"fork/exec %/nx/wipe: permission "
       "denied\"\n@: entry 1, action 2: command \"wipe\": program \"wipe\" is not found on "
       "PATH=%/nx:/usr/bin:/bin: check its name, or give its full path (%/nx/wipe is there, but "
       "lies on a noexec mount (%/nx), where the kernel runs nothing)\n",
       1, "%/nx:/usr/bin:/bin"},
  };
  for (const MachineCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string file = dir.path() + "/c.json";
    // An ordinary file in the case's folder that holds on to the real /dev/null. The script binds
    // the device onto it, covers /dev with an empty tmpfs, and then binds it from here onto a new
    // /dev/null. Once /dev is covered, the device could no longer be reached by its own name.
    const std::string null = dir.Write("null", "");
    dir.Write("c.json", Expand(c.content, file));
    // set -e stops at the first step that fails, so the check is not run on a half-made machine.
    // sysfs is mounted anew because a mount of it shows the interfaces of the network namespace it
    // was made in; the old one would still list the host's. lo starts out down in a new namespace,
    // so it is set up to show the state a running machine gives it.
    const std::string script =
        "set -e; mount -t sysfs sysfs /sys; mount -t tmpfs haltwatch-test /run; ip link set lo "
        "up; mount --bind /dev/null " +
        null + "; mount -t tmpfs tmpfs /dev; touch /dev/null; mount --bind " + null +
        " /dev/null; mkdir -p /dev/disk/by-id; " + Expand(c.setup, file) + "exec \"$@\"";
    // A trial of the whole set-up with "true" in the check's place. A kernel or container that
    // cannot do one of the steps thus leads to a skip and not to a false failure. Mounts and
    // interfaces vanish with the trial, but folders made in the case's folder stay, so a set-up
    // has to bear a second run, as mkdir -p does. The skip ends the test, later rows included.
    if (!CanUnshare() ||
        RunProgram({"unshare", "--net", "--mount", "sh", "-c", script, "sh", "true"}, Within(10))
                .status != 0) {
      GTEST_SKIP() << "needs root for a network and mount namespace of its own here";
    }
    RunOptions options = Within(15);
    options.env["PATH"] = Expand(c.path, file);
    options.cwd = dir.path();
    // Started directly and not through Check: the script already covers /run, and these cases need
    // a network namespace as well. The check's path and the file follow the "sh" that becomes $0,
    // so they are what exec "$@" runs.
    RunResult r = RunProgram(
        {"unshare", "--net", "--mount", "sh", "-c", script, "sh", CheckBin(), file}, options);
    EXPECT_EQ(r.out, Expand(c.out, file));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, c.status);
  }
}

// systemd's own PATH for services where systemd-path can tell it here, as the
// check learns it; otherwise the one it falls back to.
const char kFallbackServicePath[] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin";
// Asks the tool by its full path, so the test's PATH has no say in which one answers. A failing
// status, no output, or output that does not end in a newline leads to the fallback. The newline
// is cut off: "/usr/bin:/bin\n" gives "/usr/bin:/bin".
std::string ServicePathHere() {
  RunResult r = RunProgram({"/usr/bin/systemd-path", "search-binaries-default"}, Within(10));
  if (r.status != 0 || r.out.empty() || r.out.back() != '\n') return kFallbackServicePath;
  r.out.pop_back();
  return r.out;
}

// On a machine that runs systemd, programs are also looked up on the PATH
// its services get, which the unit runs with.
TEST(Check, AlsoLooksProgramsUpOnTheServicePath) {
  // The test needs a /run that shows systemd, whether or not the machine runs it, and that takes a
  // mount namespace.
  if (!CanUnshare()) GTEST_SKIP() << "needs root for a mount namespace of its own";
  TempDir dir;
  // Lies on the caller's PATH alone, as the temporary folder is not on the service PATH. That
  // makes it the program which works when tried by hand and is not found by the unit.
  dir.Write("bin/wipe", "#!/bin/sh\n", 0755);
  // Three commands for three answers: wipe is on the first PATH but not on the second,
  // haltwatch-no-such-program is on neither, and sync is on both and so brings no line. The first
  // two each give one finding, which names the PATHs concerned.
  const std::string file =
      dir.Write("c.json", InAnHour(R"({"type": "Command", "options": {"command": "wipe"}},
                            {"type": "Command", "options": {"command": "haltwatch-no-such-program"}},
                            {"type": "Command", "options": {"command": "sync"}})"));
  RunOptions options;
  const std::string path = dir.path() + "/bin:/usr/bin:/bin";
  options.env["PATH"] = path;
  // Built from what this machine answers, since the service PATH differs between systems. The same
  // text serves in the PATH note and in both findings.
  const std::string service = "PATH=" + ServicePathHere() + " (systemd's for services)";
  RunResult r = Check({file}, options, Systemd::kRunning);
  EXPECT_EQ(r.out, "haltwatch-check: note: programs are looked up on PATH=" + path + " and on " +
                       service + "\n" + file +
                       ": entry 1, action 1: command \"wipe\": program \"wipe\" is found as " +
                       dir.path() + "/bin/wipe, but not on " + service +
                       ", which the unit runs with: give its full path\n" + file +
                       ": entry 1, action 2: command \"haltwatch-no-such-program\": program "
                       "\"haltwatch-no-such-program\" is not found on PATH=" +
                       path + " nor on " + service + ": check its name, or give its full path\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 1);
}

// The service PATH is what systemd-path prints, not a value of the check's
// own; where systemd-path fails or cannot be run, upstream systemd's default.
TEST(Check, TakesTheServicePathFromSystemdPath) {
  if (!CanUnshare()) GTEST_SKIP() << "needs root for a mount namespace of its own";
  // A bind mount needs something to be mounted on. Without the tool on this machine there is no
  // path to put the test's own scripts over.
  if (!Exists("/usr/bin/systemd-path")) {
    GTEST_SKIP() << "no /usr/bin/systemd-path to stand in for (scripts/install-deps installs "
                    "systemd)";
  }
  TempDir dir;
  const std::string file =
      dir.Write("c.json", InAnHour(R"({"type": "Command", "options": {"command": "sync"}})"));
  struct Case {
    const char* name;
    std::string tool;  // put over /usr/bin/systemd-path
    std::string service;
  };
  // The first tool answers only when it is asked for exactly search-binaries-default; other
  // arguments leave it silent and failing, and the expected PATH would not appear. The second
  // prints a path and still exits with 1, so the check must look at the status and not just at the
  // output. /dev/null exists but cannot be started as a program.
  const Case cases[] = {
      {"its answer",
       dir.Write("answers",
                 "#!/bin/sh\n[ \"$*\" = search-binaries-default ] && echo /opt/hw-a:/bin\n", 0755),
       "/opt/hw-a:/bin"},
      {"a failure", dir.Write("fails", "#!/bin/sh\necho /opt/hw-b:/bin\nexit 1\n", 0755),
       kFallbackServicePath},
      {"no answer", dir.Write("silent", "#!/bin/sh\n", 0755), kFallbackServicePath},
      {"cannot be run", "/dev/null", kFallbackServicePath},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions options;
    options.env["PATH"] = "/usr/bin:/bin";
    // The bind mount runs inside the check's own mount namespace, so the machine's systemd-path
    // stays as it is. The false before it is the default of program_first, written out to reach
    // the argument behind it.
    RunResult r = Check({file}, options, Systemd::kRunning, false,
                        "mount --bind " + c.tool + " /usr/bin/systemd-path");
    // Ends the test before the next line takes element 0 of an empty list, and shows the standard
    // error, where a failed mount would have left its message.
    ASSERT_FALSE(Lines(r.out).empty()) << r.err;
    // Only the PATH note is compared. Whether sync is found on the service PATH of a case depends
    // on the machine, so further lines may follow.
    EXPECT_EQ(Lines(r.out)[0],
              "haltwatch-check: note: programs are looked up on PATH=/usr/bin:/bin and on PATH=" +
                  c.service + " (systemd's for services)");
    EXPECT_EQ(r.err, "");
  }
}

// Checked by a user other than root: what only root can do is a note.
TEST(Check, WhatNeedsRootIsANoteForOthers) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the check as another user";
  // setpriv does the change of user further down; its version call is a cheap way to learn whether
  // it is installed.
  if (RunProgram({"setpriv", "--version"}).status != 0) GTEST_SKIP() << "no setpriv";
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  dir.Write("bin/shutdown", "#!/bin/sh\n", 0755);
  // Belongs to root with mode 0700, so the other user may see that it exists but cannot read it.
  // The check must then say that it could not look inside, and not that the script is broken.
  const std::string script = dir.Write("s.sh", "exit 0\n", 0700);
  // The Shutdown stands in stage 1, after the script's stage 0. In the same stage its default time
  // "now" would be a finding of its own, and the status could not be 0.
  const std::string file =
      dir.Write("c.json", InAnHour(R"({"type": "ShellScript", "options": {"path": ")" + script +
                                   R"("}}, {"type": "Shutdown", "options": {}, "stage": 1})"));
  // A copy where the other user can reach it, wherever the build lies.
  const std::string check = dir.path() + "/haltwatch-check";
  // The build folder may lie under a home folder that user 65534 cannot enter. The case's folder
  // was opened to all with 0755 above, so the copy can be reached.
  std::filesystem::copy_file(CheckBin(), check);
  ::chmod(check.c_str(), 0755);
  RunOptions options;
  options.env["PATH"] = dir.path() + "/bin";
  // setpriv has to come before the check on the command line, so program_first is set and the list
  // starts with it. Where the machine runs systemd, Check still puts unshare in front: the mount
  // is then made as root, and the rights are dropped after it. Clearing the groups keeps root's
  // extra groups from opening the script.
  RunResult r = Check({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", check, file},
                      options, Systemd::kAbsent, /*program_first=*/true);
  // Both findings are notes, since they tell about the person who checks and not about the
  // configuration. The run itself is started as root, so the status stays 0.
  EXPECT_EQ(r.out, file + ": entry 1, action 1: note: path \"" + script +
                       "\": you cannot read it; check it as root, who runs it\n"
                       "haltwatch-check: note: programs are looked up on PATH=" +
                       dir.path() + "/bin\n" + file +
                       ": entry 1, action 2: note: shutdown needs root: the real run must be "
                       "started as root, as the unit starts it\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

// Spellings the reader binds are never reported.
TEST(Check, FoldedSpellingsPass) {
  const char* cases[] = {
      R"([{"TYPE": "Timeout", "Options": {"DURATION": 5}, "ACTIONS": [{"type": "Print", "options": {}}], "Name": "x"}])",
      R"([{"type": "Timeout", "options": {"Duration": 5}, "actions": [{"type": "Print", "options": {}}]}])",
      R"([{"type": "EthernetDisconnect", "options": {"InterfaceName": "hwnone0", "WAITTILLCONNECTED": true}, "actions": [{"type": "Print", "options": {}}]}])",
      // U+017F folds to s, U+212A to k; escapes are decoded before matching.
      R"([{"type": "Timeout", "options": {"duration": 5}, "actions": [
           {"\u017ftage": 1, "Type": "Print", "OPTIONS": {"Me\u017f\u017fage": "a"}},
           {"type": "Shutdown", "options": {"\u0054ime": "now"}, "\u017fTAGE": 2}]}])",
      R"([{"type": "Timeout", "options": {"duration": 5}, "actions": [{"type": "Print", "options": null}]}])",
  };
  for (const char* content : cases) {
    SCOPED_TRACE(content);
    TempDir dir;
    // One text has a Shutdown, and its PATH is this bin folder alone. Without a program of that
    // name there, the lookup would fail the case for a reason that has nothing to do with
    // spelling.
    dir.Write("bin/shutdown", "#!/bin/sh\n", 0755);
    RunOptions options;
    options.env["PATH"] = dir.path() + "/bin";
    RunResult r = Check({dir.Write("c.json", content)}, options);
    // Notes only: the PATH line, an interface that is missing here.
    for (const std::string& line : Lines(r.out)) {
      EXPECT_NE(line.find(": note: "), std::string::npos) << line;
    }
    EXPECT_EQ(r.status, 0);
  }
}

// A folder owned by another user, or writable by others without the sticky
// bit, lets them swap the file; a sticky one like /tmp does not.
TEST(Check, FoldersOnTheWay) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  TempDir dir;
  const std::string sticky = dir.path() + "/sticky";
  const std::string open = dir.path() + "/open";
  const std::string theirs = dir.path() + "/theirs";
  // Made plain first and then changed by chmod, because the umask would take write bits away from
  // a mode handed to mkdir.
  for (const std::string& d : {sticky, open, theirs}) ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
  // In a folder with the sticky bit, only the owner of a file, the owner of the folder or root may
  // rename or remove that file. Others can add files there but cannot swap ours.
  ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
  ASSERT_EQ(chmod(open.c_str(), 0777), 0);
  ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
  const std::string script = dir.Write("theirs/s.sh", "exit 0\n", 0755);
  // The configuration lies in the folder all can write, the script in the one that belongs to
  // another user. The first finding has no entry number because it is about the file as a whole;
  // the second is tied to action 2 of entry 1, which runs the script.
  const std::string config =
      dir.Write("open/c.json", R"([{"type": "Timeout", "options": {"duration": 60}, "actions": [
        {"type": "Print", "options": {}},
        {"type": "ShellScript", "options": {"path": ")" +
                                   script + R"("}}]}])");
  // The second file lies in the sticky folder and must bring no line, though that folder is
  // writable by everyone as well.
  RunResult r = Check({config, dir.Write("sticky/ok.json", R"([{"type": "Timeout", "options":
    {"duration": 60}, "actions": [{"type": "Print", "options": {}}]}])")});
  const passwd* nobody = getpwuid(65534);
  // Both lines name the folder and not the file, as neither file is open to others itself: the
  // script has mode 0755 and is still owned by the user running the test.
  EXPECT_EQ(r.out, config + ": " + open + " is writable by every user and group " + OwnGroup() +
                       " (mode 0777)" + kOthers + "\n" + config + ": entry 1, action 2: " + theirs +
                       " is owned by user " + (nobody ? nobody->pw_name : "65534") +
                       ", who can change it" + kOthers + "\n");
  EXPECT_EQ(r.status, 1);
}

// --actions runs every built entry's test forms at once, never waiting for
// its trigger and never starting shutdown.
TEST(Check, ActionsRunInTheirTestForms) {
  TempDir dir;
  const std::string bin = dir.path() + "/bin";
  const std::string record = dir.path() + "/started";
  // The fake creates the "started" file when it is run, even without arguments. The file is looked
  // for at the end, as the proof that neither the Command nor the Shutdown action started it.
  dir.Write("bin/shutdown", "#!/bin/sh\n: > " + record + "\n", 0755);
  // Entry 1 has an action in each of three stages, and all of them show. Entry 2 cannot be built,
  // so its "never" must not be printed. Entry 3 waits for a disk that is not there, yet its action
  // is tried at once, since --actions does not wait for triggers.
  const std::string file = dir.Write("c.json", R"([
    {"type": "Timeout", "options": {"duration": 3600}, "actions": [
      {"type": "Print", "options": {"message": "hi"}},
      {"type": "Command", "options": {"command": "shutdown -h now"}, "stage": 1},
      {"type": "Shutdown", "options": {"time": "+5"}, "stage": 2}]},
    {"type": "Nope", "options": {}, "actions": [{"type": "Print", "options": {"message": "never"}}]},
    {"type": "UsbDisconnect", "options": {"deviceName": "haltwatch-no-such-disk"}, "actions": [
      {"type": "Command", "options": {"command": "haltwatch-no-such-program"}}]}
  ])");
  RunOptions options;
  // The PATH is the folder of the fake and nothing else, so shutdown is found and
  // haltwatch-no-such-program cannot be.
  options.env["PATH"] = bin;
  RunResult r = Check({"--actions", file}, options);
  // Stages are shown from 1, so "stage": 0 in the file is "Execute Stage 1". The findings on an
  // entry come before its test run, and the entries follow one another. The program that is not
  // found is told twice, once by the lookup and once by the failed test run.
  EXPECT_EQ(r.out, "haltwatch-check: note: programs are looked up on PATH=" + bin + "\n" + file +
                       ": entry 1: test run of the actions\n"
                       "Execute Stage 1\nPrint action fire test. Message: hi\n"
                       "Execute Stage 2\nTest Executing Command:\nshutdown -h now\n"
                       "Execute Stage 3\nshutdown -h +5\nTest Shutdown executed...\n" +
                       file +
                       ": entry 2: Error parsing config: Trigger with type Nope does not exists "
                       "(the trigger types are \"Timeout\", \"EthernetDisconnect\", "
                       "\"UsbDisconnect\")\n" +
                       file +
                       ": entry 3: note: device \"haltwatch-no-such-disk\" is absent now: the "
                       "trigger waits until it is attached\n" +
                       file +
                       ": entry 3, action 1: command \"haltwatch-no-such-program\": program "
                       "\"haltwatch-no-such-program\" is not found on PATH=" +
                       bin + ": check its name, or give its full path\n" + file +
                       ": entry 3: test run of the actions\n"
                       "Execute Stage 1\nTest Executing Command:\nhaltwatch-no-such-program\n"
                       "Command haltwatch-no-such-program not found\n"
                       "Error occured on Stage 1: Command haltwatch-no-such-program not found!\n" +
                       file +
                       ": entry 3, action 1: test run failed: Command haltwatch-no-such-program "
                       "not found!\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 1);
  // Entry 1 has a trigger of 3600 seconds, so a quick end shows that it was not waited for.
  EXPECT_LT(r.seconds, 5);
  EXPECT_FALSE(std::filesystem::exists(record));

  // Actions that all pass leave the status at 0; without --actions nothing runs.
  const std::string good =
      dir.Write("good.json", R"([{"type": "Timeout", "options": {"duration": 3600},
    "actions": [{"type": "Print", "options": {"message": "hi"}}]}])");
  r = Check({"--actions", good}, options);
  EXPECT_EQ(r.out, good +
                       ": entry 1: test run of the actions\nExecute Stage 1\n"
                       "Print action fire test. Message: hi\n");
  EXPECT_EQ(r.status, 0);
  // The same file without --actions: the check builds it, finds nothing to say and prints nothing,
  // which shows that the Print above came from the flag.
  r = Check({good}, options);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0);

  // How long the test forms will wait is said first: each stage waits for
  // its longest Timeout, one stage after another.
  const std::string waits =
      dir.Write("waits.json", R"([{"type": "Timeout", "options": {"duration": 3600},
    "actions": [{"type": "Timeout", "options": {"duration": 1}},
                {"type": "Timeout", "options": {"duration": 0}},
                {"type": "Print", "options": {"message": "hi"}, "stage": 1}]}])");
  // The two Timeouts share stage 0 and run side by side, so that stage takes the longer of 1 and 0
  // seconds. The next stage has none and adds 0, so 1 s is announced. The 3600 seconds of the
  // trigger are not part of the sum.
  r = Check({"--actions", waits}, options);
  EXPECT_EQ(r.out, waits +
                       ": entry 1: test run of the actions, which waits 1 s for its Timeout "
                       "actions, as the real run will\nExecute Stage 1\nWaiting 1 seconds\n"
                       "Waiting 0 seconds\nExecute Stage 2\nPrint action fire test. Message: "
                       "hi\n");
  EXPECT_EQ(r.status, 0);
}

// The broken files stand between two good ones. The good ones must leave no trace in the output,
// and a file that cannot be opened must not keep the check from the next.
TEST(Check, GoesOnWithTheNextFileAndFailsIfAnyFailed) {
  TempDir dir;
  const std::string good = dir.Write("good.json", InAnHour(kPrint));
  const std::string missing = dir.path() + "/missing.json";
  const std::string bad = dir.Write("bad.json", TriggerEntry("Nope", "{}"));
  // The last file passes and the status is still 1, so it is gathered over all files and not taken
  // from the last one. Status 1 stands for a failed file; wrong usage gives 2.
  RunResult r = Check({good, missing, bad, good});
  EXPECT_EQ(r.out, missing + ": open " + missing + ": no such file or directory\n" + bad +
                       ": entry 1: Error parsing config: Trigger with type Nope does not exists "
                       "(the trigger types are \"Timeout\", \"EthernetDisconnect\", "
                       "\"UsbDisconnect\")\n");
  EXPECT_EQ(r.status, 1);
  // Naming a file twice is allowed, and the two runs over it do not disturb each other.
  EXPECT_EQ(Check({good, good}).status, 0);
}

TEST(Check, Arguments) {
  TempDir dir;
  // A file name that starts with a dash, written into the case's folder. It is given bare further
  // down, so the check has to run in that folder to find it.
  dir.Write("-odd.json", InAnHour(kPrint));
  RunOptions in_dir;
  in_dir.cwd = dir.path();

  // Without a file there is nothing to check, which counts as wrong usage and not as success: the
  // usage goes to standard error and the status is 2. A script that builds an empty list of files
  // thus notices it.
  RunResult none = Check({});
  EXPECT_EQ(none.out, "");
  EXPECT_NE(none.err.find("Usage: haltwatch-check [--actions] FILE..."), std::string::npos);
  EXPECT_EQ(none.status, 2);

  // a.json is not there, but the unknown option is refused before any file is opened: standard
  // output stays empty and the status is 2, not 1. rfind with position 0 tests that the text
  // starts this way, and what follows the usage line is left open.
  RunResult unknown = Check({"-x", "a.json"});
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err.rfind("haltwatch-check: unknown option -x\nUsage:", 0), 0u) << unknown.err;
  EXPECT_EQ(unknown.status, 2);

  // Help that was asked for is the result and no error, so it goes to standard output with status
  // 0, unlike the same usage text in the two cases above.
  RunResult help = Check({"--help"});
  EXPECT_EQ(help.out.rfind("Usage: haltwatch-check [--actions] FILE...", 0), 0u);
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.status, 0);

  // Everything behind "--" is a file name, so "-odd.json" is read and not refused as an unknown
  // option. It is a sound file, hence the empty output and status 0.
  RunResult dashed = Check({"--", "-odd.json"}, in_dir);
  EXPECT_EQ(dashed.out, "");
  EXPECT_EQ(dashed.status, 0);
}

}  // namespace
}  // namespace haltwatch::testing
