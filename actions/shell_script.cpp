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

platform::Result<ShellScript> CreateShellScript(const config::ActionConfig& config,
                                                ActionResultChan c) {
  ShellScript script;
  if (platform::Error err = platform::DecodeObject(config.Options, script.OptionFields())) {
    return err;
  }
  if (script.Path.empty()) return platform::Error(config::OptionMissingError{"path"});
  script.ActionChan = c;
  return script;
}

platform::Result<std::unique_ptr<Action>> ShellScript::Create(const config::ActionConfig& config,
                                                              ActionResultChan c) const {
  platform::Result<ShellScript> made = CreateShellScript(config, c);
  if (!made.ok()) return made.error();
  return std::unique_ptr<Action>(std::make_unique<ShellScript>(std::move(made).value()));
}

void ShellScript::DryExecute() {
  platform::Print("Test Executing ShellScript:\n" + Path + "\n");
  // Opened for reading as the shell will, and closed at once.
  const int fd = platform::OpenReadOnly(Path);
  if (fd < 0) {
    platform::PrintLine(kFailed);
    ActionChan->Send(platform::FileError("open", Path, -fd));
    return;
  }
  platform::CloseFile(fd);
  if (isExecutableFile(Path)) {
    ActionChan->Send({});
    return;
  }
  platform::PrintLine(kFailed);
  ActionChan->Send(platform::Error("File is not executable: " + Path));
}

void ShellScript::Execute() {
  if (!isExecutableFile(Path)) {
    platform::PrintLine(kFailed);
    ActionChan->Send(platform::Error("File is not executable: " + Path));
    return;
  }
  // The shell reads the script itself: an interpreter line has no effect.
  RunAndPrintOutput("/bin/sh", {Path}, ActionChan);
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
