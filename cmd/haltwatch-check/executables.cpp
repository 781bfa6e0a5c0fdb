/*
 * Works out what the kernel would do if asked to run a file, without running it, from the file's
 * mode, its mount and its first bytes. Examine stops at the first thing that prevents a run and
 * reports it. Otherwise it hands back what the file depends on: the interpreter and argument of a
 * #! line, or in `loader` the dynamic loader of an ELF or the program of a binfmt_misc handler. An
 * ELF is compared with the checker's own binary to decide whether this machine runs it; handlers
 * are consulted for foreign ELF files and for formats that are neither ELF nor #! script.
 */
#include "cmd/haltwatch-check/executables.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/file.h"
#include "platform/file_status.h"
#include "platform/quote.h"

namespace haltwatch::check {
namespace {

// The kernel reads this much of a file to tell what it is (BINPRM_BUF_SIZE).
constexpr size_t kHead = 256;
constexpr size_t kMostProgramHeaders = 64 * 1024;
constexpr size_t kLongestLoader = 4096;

// Values of an ELF's type field that mark no program. Types 2 and 3 are both let through, since
// position-independent programs carry the type of a shared object.
constexpr uint16_t kRelocatable = 1, kCore = 4;
constexpr uint32_t kLoaderHeader = 3;  // PT_INTERP

std::string RunFails(const std::string& path, const char* reason) {
  return ": the run fails with \"fork/exec " + path + ": " + reason + "\"";
}

// A little- or big-endian number of `size` bytes at `at`, or 0 beyond the text.
uint64_t Number(std::string_view text, size_t at, size_t size, bool big) {
  // LoaderOf relies on this 0: an entry size cut off by a short file reads as 0 and stops it
  // there.
  if (at + size > text.size()) return 0;
  uint64_t n = 0;
  for (size_t i = 0; i < size; ++i) {
    // Takes the most significant byte first in either order: the little-endian bytes 3e 00 are
    // read as 00, then 3e, giving 62.
    const auto byte = static_cast<unsigned char>(text[big ? at + i : at + size - 1 - i]);
    n = n << 8 | byte;
  }
  return n;
}

struct Elf {
  bool wide = false;  // ELFCLASS64
  bool big = false;   // ELFDATA2MSB
  uint16_t type = 0;
  uint16_t machine = 0;
};

std::optional<Elf> ElfOf(std::string_view head) {
  // The machine field ends at byte 20, hence the least size. The magic is written as two literals
  // because \x7f followed directly by E would be read as one longer hex escape.
  if (head.size() < 20 || head.substr(0, 4) !=
                              "\x7f"
                              "ELF")
    return std::nullopt;
  Elf elf;
  elf.wide = head[4] == 2;
  elf.big = head[5] == 2;
  elf.type = static_cast<uint16_t>(Number(head, 16, 2, elf.big));
  elf.machine = static_cast<uint16_t>(Number(head, 18, 2, elf.big));
  return elf;
}

// What this machine's own programs are: ours.
const std::optional<Elf>& Ours() {
  // Read once and kept for the whole process. When the read fails or finds no ELF, the empty value
  // stays and Runs accepts every ELF.
  static const std::optional<Elf> ours = [] {
    auto head = platform::ReadFilePart("/proc/self/exe", 0, 64);
    return head.ok() ? ElfOf(head.value()) : std::nullopt;
  }();
  return ours;
}

// Whether the kernel here runs `elf`: our own kind, or the 32-bit kind a
// 64-bit kernel of ours also runs.
bool Runs(const Elf& elf) {
  const std::optional<Elf>& ours = Ours();
  if (!ours) return true;  // nothing to compare with
  if (elf.machine == ours->machine && elf.wide == ours->wide) return true;
  constexpr uint16_t kI386 = 3, kX86_64 = 62, kArm = 40, kAArch64 = 183;
  if (ours->machine == kX86_64) return elf.machine == kI386 || elf.machine == kX86_64;
  if (ours->machine == kAArch64) return elf.machine == kArm && !elf.wide;
  return false;
}

std::string MachineOf(uint16_t machine) {
  static constexpr std::pair<uint16_t, const char*> kNames[] = {
      {2, "SPARC"},     {3, "x86 (i386)"}, {8, "MIPS"},       {20, "PowerPC"}, {21, "PowerPC64"},
      {22, "S/390"},    {40, "ARM"},       {43, "SPARC V9"},  {50, "IA-64"},   {62, "x86-64"},
      {183, "AArch64"}, {243, "RISC-V"},   {258, "LoongArch"}};
  for (const auto& [number, name] : kNames) {
    if (number == machine) return name;
  }
  return "machine " + std::to_string(machine);
}

// The loader an ELF names (PT_INTERP), or "" for a static one.
std::string LoaderOf(const std::string& path, std::string_view head, const Elf& elf) {
  // The fields sit at different offsets in the 64-bit and 32-bit layouts: where the program
  // headers start, the size of one, and how many there are. Thirteen entries of 56 bytes make one
  // read of 728 bytes.
  const uint64_t at = Number(head, elf.wide ? 0x20 : 0x1C, elf.wide ? 8 : 4, elf.big);
  const uint64_t entry = Number(head, elf.wide ? 0x36 : 0x2A, 2, elf.big);
  const uint64_t count = Number(head, elf.wide ? 0x38 : 0x2C, 2, elf.big);
  if (entry == 0 || entry * count > kMostProgramHeaders) return "";
  auto headers = platform::ReadFilePart(path, at, static_cast<size_t>(entry * count));
  if (!headers.ok()) return "";
  for (uint64_t i = 0; i < count; ++i) {
    const size_t h = static_cast<size_t>(i * entry);
    if (Number(headers.value(), h, 4, elf.big) != kLoaderHeader) continue;
    const uint64_t offset =
        Number(headers.value(), h + (elf.wide ? 8 : 4), elf.wide ? 8 : 4, elf.big);
    const uint64_t size =
        Number(headers.value(), h + (elf.wide ? 32 : 16), elf.wide ? 8 : 4, elf.big);
    if (size == 0 || size > kLongestLoader) return "";
    auto name = platform::ReadFilePart(path, offset, static_cast<size_t>(size));
    if (!name.ok()) return "";
    std::string loader = name.value();
    const size_t nul = loader.find('\0');
    if (nul != std::string::npos) loader.resize(nul);
    return loader;
  }
  return "";
}

// The views point into `text`, which must outlive them. A final newline adds no empty line: "a\n"
// gives one line, "a\n\nb" gives three.
std::vector<std::string_view> LinesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Turns the hex digits of a magic or mask line into bytes: "7f45" gives the two bytes 7f and 45.
// One wrong digit voids the whole, and HandlerOf passes over an entry whose magic is empty.
std::string Bytes(std::string_view hex) {
  std::string bytes;
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    const int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return "";
    bytes.push_back(static_cast<char>(hi << 4 | lo));
  }
  return bytes;
}

// The program of a binfmt_misc handler that takes the file, or "".
std::string HandlerOf(const std::string& path, std::string_view head) {
  constexpr char kFolder[] = "/proc/sys/fs/binfmt_misc";
  auto status = platform::ReadWholeFile(std::string(kFolder) + "/status");
  if (!status.ok() || status.value().rfind("enabled", 0) != 0) return "";
  auto names = platform::ListFolder(kFolder);
  if (!names.ok()) return "";
  const std::string base = path.substr(path.rfind('/') + 1);
  for (const std::string& name : names.value()) {
    if (name == "status" || name == "register") continue;
    auto text = platform::ReadWholeFile(std::string(kFolder) + "/" + name);
    if (!text.ok()) continue;
    const std::vector<std::string_view> lines = LinesOf(text.value());
    if (lines.empty() || lines[0] != "enabled") continue;
    std::string interpreter, magic, mask, extension;
    size_t offset = 0;
    for (std::string_view line : lines) {
      const size_t blank = line.find(' ');
      if (blank == std::string_view::npos) continue;
      const std::string_view key = line.substr(0, blank), value = line.substr(blank + 1);
      if (key == "interpreter") interpreter = value;
      if (key == "offset")
        offset = static_cast<size_t>(std::strtoul(std::string(value).c_str(), nullptr, 10));
      if (key == "magic") magic = Bytes(value);
      if (key == "mask") mask = Bytes(value);
      if (key == "extension") extension = value;
    }
    if (!extension.empty()) {
      const std::string dotted = "." + extension;
      if (base.size() > dotted.size() &&
          base.compare(base.size() - dotted.size(), dotted.size(), dotted) == 0) {
        return interpreter;
      }
      continue;
    }
    if (magic.empty() || offset + magic.size() > head.size()) continue;
    bool match = true;
    for (size_t i = 0; i < magic.size() && match; ++i) {
      // A missing or shorter mask compares the remaining bytes in full. With mask fe, a file byte
      // 03 matches the magic byte 02, because the lowest bit is ignored.
      const char m = i < mask.size() ? mask[i] : '\xff';
      match = (head[offset + i] & m) == (magic[i] & m);
    }
    if (match) return interpreter;
  }
  return "";
}

// A carriage return is not a blank, so it stays at the end of the word it follows; Examine finds
// CRLF files by it.
bool Blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

// `head` must start with "#!": the scan begins at index 2 without looking. `argument` is left
// alone when the line has none, so the caller must pass it empty. As in the kernel, all that
// follows the first word is one argument: "#!/usr/bin/env python3 -u" gives "/usr/bin/env" and
// "python3 -u".
bool CutInterpreterLine(std::string_view head, std::string* interpreter,
                        std::optional<std::string>* argument) {
  size_t end = head.find('\n');
  if (end == std::string_view::npos) end = head.size();
  while (end > 2 && Blank(head[end - 1])) --end;
  size_t name = 2;
  while (name < end && Blank(head[name])) ++name;
  if (name >= end) return false;
  size_t sep = name;
  while (sep < end && !Blank(head[sep]) && head[sep] != '\0') ++sep;
  *interpreter = std::string(head.substr(name, sep - name));
  if (sep < end && head[sep] != '\0') {
    size_t arg = sep;
    while (arg < end && Blank(head[arg])) ++arg;
    if (arg < end) *argument = std::string(head.substr(arg, end - arg));
  }
  return true;
}

std::string NoExecMount(const std::string& path) {
  // A failed query is treated like a mount that allows running, so Examine goes on to its next
  // tests.
  auto noexec = platform::OnNoExecMount(path);
  if (!noexec.ok() || !noexec.value()) return "";
  const std::string point = platform::MountPointOf(path);
  return "a noexec mount" + (point.empty() ? std::string() : " (" + point + ")");
}

// `path` is what is looked up; `shown` is how the messages begin. Mode and mount are tested before
// the contents, as the kernel refuses such a file before it looks at the format.
Examined Examine(const std::string& path, const std::string& shown) {
  Examined e;
  auto st = platform::FollowPath(path);
  if (!st.ok()) {
    e.found.push_back(Problem(shown + ": " + st.error().message()));
    return e;
  }
  const uint32_t mode = st.value().mode;
  if (S_ISDIR(mode)) {
    e.found.push_back(Problem(shown + " is a directory"));
    return e;
  }
  if (!S_ISREG(mode)) {
    e.found.push_back(Problem(shown + " is " + KindOf(mode) + ", not a file that can run" +
                              RunFails(path, "permission denied")));
    return e;
  }
  if ((mode & 0111) == 0) {
    e.found.push_back(Problem(shown + " has no execute bit"));
    return e;
  }
  if (const std::string mount = NoExecMount(path); !mount.empty()) {
    e.found.push_back(Problem(shown + " lies on " + mount + ", where the kernel runs nothing" +
                              RunFails(path, "permission denied")));
    return e;
  }
  auto read = platform::ReadFilePart(path, 0, kHead);
  if (!read.ok()) {
    // A file can be run without being readable, with mode 0711 for one, so to an ordinary user a
    // failed read says nothing against it. For root it is a real failure.
    if (platform::EffectiveUser() != 0) {
      e.found.push_back(Note(shown + ": you cannot read it to see what it runs; check it as root, "
                                     "who runs it"));
    } else {
      e.found.push_back(Problem(shown + ": " + read.error().message()));
    }
    return e;
  }
  const std::string& head = read.value();
  if (head.rfind("#!", 0) == 0) {
    std::string interpreter;
    std::optional<std::string> argument;
    if (!CutInterpreterLine(head, &interpreter, &argument)) {
      e.found.push_back(Problem(shown + ": its #! line names no interpreter" +
                                RunFails(path, "exec format error")));
      return e;
    }
    const bool cr = interpreter.back() == '\r' || (argument && argument->back() == '\r');
    if (cr) {
      // `word` must stay a reference: the address tests below tell by it which of the two holds
      // the carriage return. For "#!/bin/sh\r" that is the interpreter, for "#!/bin/sh -e\r" the
      // argument.
      const std::string& word = argument && argument->back() == '\r' ? *argument : interpreter;
      e.found.push_back(
          Problem(shown + ": its #! line ends in \\r (the file has CRLF line ends), so " +
                  (&word == &interpreter ? "the kernel looks for the interpreter "
                                         : platform::QuoteText(interpreter) + " is given ") +
                  platform::QuoteText(word) + ", which " +
                  (&word == &interpreter ? "does not exist" : "it cannot find") +
                  " (save it with LF line ends: sed -i 's/\\r$//' " + path + ")"));
      return e;
    }
    e.interpreter = std::move(interpreter);
    e.argument = std::move(argument);
    return e;
  }
  if (std::optional<Elf> elf = ElfOf(head)) {
    if (elf->type == kRelocatable || elf->type == kCore) {
      e.found.push_back(Problem(shown + " is " +
                                (elf->type == kCore ? "a core dump" : "an object file (.o)") +
                                ", not a program" + RunFails(path, "exec format error")));
      return e;
    }
    if (!Runs(*elf)) {
      // A handler, such as an emulator, can still run a foreign program; its path then stands in
      // `loader` and nothing is reported.
      e.loader = HandlerOf(path, head);
      if (e.loader.empty()) {
        e.found.push_back(Problem(shown + " is a program for " + MachineOf(elf->machine) +
                                  ", which this machine (" + platform::MachineName() +
                                  ") cannot run" + RunFails(path, "exec format error")));
      }
      return e;
    }
    // An empty loader is not reported: a static program has none, and LoaderOf gives the same for
    // headers it cannot read.
    e.loader = LoaderOf(path, head, *elf);
    return e;
  }
  e.loader = HandlerOf(path, head);
  if (e.loader.empty()) {
    // Quotes at most 20 bytes of the first line, so that binary content cannot flood the message.
    std::string start = head.substr(0, head.find('\n'));
    if (start.size() > 20) start = start.substr(0, 20) + "...";
    e.found.push_back(Problem(
        shown + " is neither a #! script nor a program for this machine (" +
        (head.empty() ? std::string("it is empty") : "it starts " + platform::QuoteText(start)) +
        "): write #!/bin/sh as its first line if it is a script" +
        RunFails(path, "exec format error")));
  }
  return e;
}

}  // namespace haltwatch::check
