#include "actions/shell_script.h"

#include <sys/stat.h>

#include "actions/program_output.h"
#include "platform/file.h"
#include "platform/json.h"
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

platform::Result<std::unique_ptr<Action>> ShellScript::Create(
    const config::ActionConfig& config) const {
  auto script = std::make_unique<ShellScript>();
  if (platform::Error err = platform::DecodeObject(config.Options, script->OptionFields())) {
    return err;
  }
  if (script->Path.empty()) return platform::Error(config::OptionMissingError{"path"});
  // The shell reads the script itself: an interpreter line has no effect. A
  // path that starts with "-" would be read as an option.
  script->shell_ = platform::Program{
      "/bin/sh", {script->Path[0] == '-' ? "./" + script->Path : script->Path}, true};
  return std::unique_ptr<Action>(std::move(script));
}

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

std::string ShellScript::GetDescription() const { return "Executes the given shell script."; }

std::string ShellScript::GetExample() const {
  return R"({"type": "ShellScript", "options": {"path": "/usr/local/bin/wipe-keys.sh"}, "stage": 0})";
}

std::vector<platform::Field> ShellScript::OptionFields() {
  return {platform::StringField("path", &Path)};
}

std::string ShellScript::GetName() const { return "ShellScript"; }

std::vector<config::ConfigOption> ShellScript::GetOptions() const {
  return {{"path", "string", "path to script to execute", ""}};
}

}  // namespace haltwatch::actions
