#include "actions/shell_script.h"

#include <sys/stat.h>

#include "actions/program_output.h"
#include "platform/file.h"
#include "platform/output.h"

namespace haltwatch::actions {
namespace {

constexpr char kFailed[] = "Test executing Shellscript Failed.";

}  // namespace

bool isExecutableFile(const std::string& path) {
  struct stat st;
  if (path.find('\0') != std::string::npos || ::lstat(path.c_str(), &st) != 0) {
    platform::PrintLine(kFailed);
    return false;
  }
  // The bits count, a link's own included (they always hold them)...
  if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) return false;
  // ...but what the shell would read must be a file: it takes a folder for
  // an empty script and waits on a FIFO for ever. A target that is not there
  // is left to the shell, which reports it.
  struct stat target;
  return ::stat(path.c_str(), &target) != 0 || S_ISREG(target.st_mode);
}

const config::Description<ShellScript> ShellScript::kDescription{
    "ShellScript",
    "Executes the given shell script.",
    R"({"type": "ShellScript", "options": {"path": "/usr/local/bin/wipe-keys.sh"}, "stage": 0})",
    {
        {"path", &ShellScript::Path, "", "path to script to execute", "", config::kRequired},
    },
    // Building's last step.
    [](ShellScript& s, platform::Error decoded) -> platform::Error {
      if (decoded) return decoded;
      // The shell reads the script itself: an interpreter line has no effect.
      // A path that starts with "-" would be read as an option.
      s.shell_ = platform::Program{"/bin/sh", {s.Path[0] == '-' ? "./" + s.Path : s.Path}, true};
      return {};
    },
};

Step ShellScript::DryExecute() {
  platform::Print("Test Executing ShellScript:\n" + Path + "\n");
  // Opened for reading as the shell will, and closed at once; never waits on
  // a FIFO swapped in.
  const int fd = platform::OpenReadOnly(Path);
  if (fd < 0) {
    platform::PrintLine(kFailed);
    return Step::Done(platform::FileError("open", Path, -fd));
  }
  platform::CloseFile(fd);
  if (isExecutableFile(Path)) return Step::Done();
  platform::PrintLine(kFailed);
  return Step::Done(platform::Error("File is not executable: " + Path));
}

Step ShellScript::Execute() {
  if (!isExecutableFile(Path)) {
    platform::PrintLine(kFailed);
    return Step::Done(platform::Error("File is not executable: " + Path));
  }
  return Step::Run(shell_);
}

platform::Error ShellScript::Ended(bool, platform::ProgramEnd end) {
  return PrintProgramEnd(std::move(end));
}

}  // namespace haltwatch::actions
