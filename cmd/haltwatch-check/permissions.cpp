#include "cmd/haltwatch-check/permissions.h"

#include <sys/stat.h>

#include <cstdio>
#include <set>

#include "platform/file_status.h"

namespace haltwatch::check {
namespace {

// "/", "/a", "/a/b", ... up to `absolute` itself.
std::vector<std::string> Chain(const std::string& absolute) {
  std::vector<std::string> chain{"/"};
  std::string prefix;
  size_t start = 0;
  while (start < absolute.size()) {
    size_t slash = absolute.find('/', start);
    if (slash == std::string::npos) slash = absolute.size();
    if (slash > start) {
      prefix.push_back('/');
      prefix.append(absolute, start, slash - start);
      chain.push_back(prefix);
    }
    start = slash + 1;
  }
  return chain;
}

constexpr char kRunsAsRoot[] = ": they can change what haltwatch runs as root";

std::string Mode(uint32_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", mode & 07777);
  return text;
}

// Who besides root and us can change `st`, or "": its writers (a sticky
// folder's only when `sticky_counts`, as it still lets them add entries) and
// its owner.
std::string Others(const platform::PathStatus& st, bool sticky_counts) {
  std::vector<std::string> writers;
  // A link's own bits mean nothing; a sticky folder lets each user remove
  // only their own entries.
  const bool sticky_folder = st.is_directory && (st.mode & S_ISVTX) != 0;
  if (!st.is_link && (sticky_counts || !sticky_folder)) {
    if (st.mode & S_IWOTH) writers.push_back("every user");
    if (st.mode & S_IWGRP) writers.push_back("group " + platform::GroupName(st.gid));
  }
  std::string line;
  if (!writers.empty()) {
    line = "writable by " + writers[0];
    if (writers.size() > 1) line += " and " + writers[1];
    line += " (mode " + Mode(st.mode) + ")";
  }
  if (st.uid != 0 && st.uid != platform::EffectiveUser()) {
    if (!line.empty()) line += " and ";
    line += "owned by user " + platform::UserName(st.uid) + ", who can change it";
  }
  return line;
}

std::string Absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  return platform::WorkingDirectory() + "/" + path;
}

}  // namespace

std::vector<std::string> WhoElseCanWrite(const std::string& path) {
  const std::string absolute = Absolute(path);
  std::vector<std::string> chains = Chain(absolute);
  auto real = platform::RealPath(absolute);
  if (real.ok() && real.value() != absolute) {
    for (std::string& p : Chain(real.value())) chains.push_back(std::move(p));
  }
  std::vector<std::string> problems;
  std::set<std::string> seen;
  for (const std::string& p : chains) {
    if (!seen.insert(p).second) continue;
    auto st = platform::StatPath(p);
    if (!st.ok()) continue;
    const std::string others = Others(st.value(), false);
    if (!others.empty()) problems.push_back(p + " is " + others + kRunsAsRoot);
  }
  return problems;
}

std::vector<std::string> WhoElseCanCreate(const std::string& path) {
  const std::string absolute = Absolute(path);
  if (platform::StatPath(absolute).ok()) return {};
  std::vector<std::string> chain = Chain(absolute);
  for (size_t i = chain.size(); i-- > 1;) {
    auto st = platform::FollowPath(chain[i - 1]);
    if (!st.ok()) continue;
    // The nearest folder that exists is where the missing part can be made.
    if (!st.value().is_directory) return {};
    const std::string others = Others(st.value(), true);
    if (others.empty()) return {};
    return {path + " does not exist yet, and " + chain[i - 1] + " is " + others +
            ": they can put there what haltwatch runs as root"};
  }
  return {};
}

std::vector<std::string> WhoElseCanShadow(const std::vector<std::string>& folders,
                                          const std::string& name, const std::string& found) {
  std::vector<std::string> problems;
  for (const std::string& folder : folders) {
    auto st = platform::FollowPath(folder);
    if (!st.ok() || !st.value().is_directory) continue;
    const std::string others = Others(st.value(), true);
    if (others.empty()) continue;
    problems.push_back("PATH folder " + folder + ", searched before " + found + ", is " + others +
                       ": they can put a program " + name + " there that haltwatch runs as root");
  }
  return problems;
}

}  // namespace haltwatch::check
