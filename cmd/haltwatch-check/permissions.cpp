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

std::string Mode(uint32_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", mode & 07777);
  return text;
}

// The problem with one path, or "".
std::string Problem(const std::string& path, const platform::PathStatus& st) {
  std::vector<std::string> writers;
  // A link's own bits mean nothing; a sticky folder lets each user remove
  // only their own entries.
  const bool sticky_folder = st.is_directory && (st.mode & S_ISVTX) != 0;
  if (!st.is_link && !sticky_folder) {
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
  if (line.empty()) return line;
  return path + " is " + line + ": they can change what haltwatch runs as root";
}

}  // namespace

std::vector<std::string> WhoElseCanWrite(const std::string& path) {
  std::string absolute = path;
  if (absolute.empty() || absolute[0] != '/') {
    absolute = platform::WorkingDirectory() + "/" + path;
  }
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
    std::string problem = Problem(p, st.value());
    if (!problem.empty()) problems.push_back(std::move(problem));
  }
  return problems;
}

}  // namespace haltwatch::check
