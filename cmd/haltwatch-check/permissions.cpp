#include "cmd/haltwatch-check/permissions.h"

#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "platform/file.h"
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

std::string Joined(const std::vector<std::string>& items) {
  std::string text;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += i + 1 == items.size() ? " and " : ", ";
    text += items[i];
  }
  return text;
}

// Who besides root and us can change `st` (the status of `path`), or "":
// its writers (a sticky folder's only when `sticky_counts`, as it still lets
// them add entries), named as its ACL names them when it has one, and its
// owner.
std::string Others(const platform::PathStatus& st, const std::string& path, bool sticky_counts) {
  std::vector<std::string> writers;
  bool through_acl = false;
  // A link's own bits mean nothing; a sticky folder lets each user remove
  // only their own entries.
  const bool sticky_folder = st.is_directory && (st.mode & S_ISVTX) != 0;
  if (!st.is_link && (sticky_counts || !sticky_folder)) {
    if (st.mode & S_IWOTH) writers.push_back("every user");
    // With an ACL the group bits are its mask: who may write is in the ACL.
    const std::vector<platform::AclEntry> acl =
        (st.mode & S_IWGRP) ? platform::AccessAcl(path) : std::vector<platform::AclEntry>{};
    if ((st.mode & S_IWGRP) && acl.empty())
      writers.push_back("group " + platform::GroupName(st.gid));
    uint16_t mask = 7;
    for (const platform::AclEntry& e : acl) {
      if (e.tag == platform::AclEntry::kMask) mask = e.perm;
    }
    for (const platform::AclEntry& e : acl) {
      if ((e.perm & mask & 2) == 0) continue;
      if (e.tag == platform::AclEntry::kUser && e.id != 0 && e.id != st.uid &&
          e.id != platform::EffectiveUser()) {
        writers.push_back("user " + platform::UserName(e.id));
      } else if (e.tag == platform::AclEntry::kGroupObj) {
        writers.push_back("group " + platform::GroupName(st.gid));
      } else if (e.tag == platform::AclEntry::kGroup) {
        writers.push_back("group " + platform::GroupName(e.id));
      } else {
        continue;
      }
      through_acl = true;
    }
  }
  std::string line;
  if (!writers.empty()) {
    line = "writable by " + Joined(writers) + " (mode " + Mode(st.mode) +
           (through_acl ? ", with an ACL" : "") + ")";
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

std::string Parent(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// What a path leads to, followed as the kernel follows it.
struct Walk {
  enum Kind { kExists, kMissing, kBlocked } kind = kBlocked;
  // kExists: what it leads to; kMissing: the nearest existing folder, where
  // the missing part would be made.
  std::string at;
  std::string missing;  // kMissing: the first path that does not exist
};

Walk Follow(const std::string& absolute) {
  // The parts still to take, the next one last.
  std::vector<std::string> todo;
  const auto push = [&todo](const std::string& path) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
      size_t slash = path.find('/', start);
      if (slash == std::string::npos) slash = path.size();
      if (slash > start) parts.push_back(path.substr(start, slash - start));
      start = slash + 1;
    }
    todo.insert(todo.end(), parts.rbegin(), parts.rend());
  };
  push(absolute);
  std::string at = "/";
  int links = 0;
  const std::string enoent = ": " + platform::ErrnoText(ENOENT);
  while (!todo.empty()) {
    const std::string part = todo.back();
    todo.pop_back();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      at = Parent(at);
      continue;
    }
    const std::string next = at == "/" ? "/" + part : at + "/" + part;
    auto st = platform::StatPath(next);
    if (!st.ok()) {
      const std::string& text = st.error().message();
      const bool absent = text.size() >= enoent.size() &&
                          text.compare(text.size() - enoent.size(), enoent.size(), enoent) == 0;
      return absent ? Walk{Walk::kMissing, at, next} : Walk{};
    }
    if (st.value().is_link) {
      auto target = platform::ReadLink(next);
      if (!target.ok() || ++links > 40 || target.value().empty()) return Walk{};
      if (target.value()[0] == '/') at.assign(1, '/');
      push(target.value());
      continue;
    }
    const bool last = std::all_of(todo.begin(), todo.end(),
                                  [](const std::string& p) { return p.empty() || p == "."; });
    if (!st.value().is_directory) return last ? Walk{Walk::kExists, next, ""} : Walk{};
    at = next;
  }
  return Walk{Walk::kExists, at, ""};
}

// Each path of `chains` that others can change, with who they are, once;
// `sticky_counts` as in Others.
std::vector<std::pair<std::string, std::string>> Changers(const std::vector<std::string>& chains,
                                                          bool sticky_counts) {
  std::vector<std::pair<std::string, std::string>> found;
  std::set<std::string> seen;
  for (const std::string& p : chains) {
    if (!seen.insert(p).second) continue;
    auto st = platform::StatPath(p);
    if (!st.ok()) continue;
    std::string others = Others(st.value(), p, sticky_counts);
    if (!others.empty()) found.emplace_back(p, std::move(others));
  }
  return found;
}

// `path` as written and with its links resolved, every folder above it
// included.
std::vector<std::string> BothChains(const std::string& absolute) {
  std::vector<std::string> chains = Chain(absolute);
  auto real = platform::RealPath(absolute);
  if (real.ok() && real.value() != absolute) {
    for (std::string& p : Chain(real.value())) chains.push_back(std::move(p));
  }
  return chains;
}

}  // namespace

std::vector<std::string> WhoElseCanWrite(const std::string& path) {
  std::vector<std::string> problems;
  for (const auto& [p, others] : Changers(BothChains(Absolute(path)), false)) {
    problems.push_back(p + " is " + others + kRunsAsRoot);
  }
  return problems;
}

std::vector<std::string> WhoElseCanCreate(const std::string& path) {
  const Walk walk = Follow(Absolute(path));
  if (walk.kind != Walk::kMissing) return {};
  std::vector<std::string> problems;
  std::string made;
  auto st = platform::StatPath(walk.at);
  if (st.ok()) {
    const std::string others = Others(st.value(), walk.at, true);
    if (!others.empty()) {
      made = walk.at;
      problems.push_back(path + " does not exist yet, and " + walk.at + " is " + others +
                         ": they can put there what haltwatch runs as root");
    }
  }
  for (const auto& [p, others] : Changers(BothChains(walk.at), false)) {
    if (p != made) problems.push_back(p + " is " + others + kRunsAsRoot);
  }
  return problems;
}

std::vector<std::string> WhoElseCanShadow(const std::vector<std::string>& entries,
                                          const std::string& name, const std::string& found) {
  std::vector<std::string> problems;
  for (const std::string& entry : entries) {
    const std::string absolute = Absolute(entry);
    const std::string before = "PATH folder " + entry + ", searched before " + found;
    const std::string puts =
        ": they can put a program " + name + " there that haltwatch runs as root";
    const Walk walk = Follow(absolute);
    // Where a program of that name would be made, and the folders above it.
    std::string folder;
    if (walk.kind == Walk::kExists) {
      auto st = platform::FollowPath(walk.at);
      if (st.ok() && st.value().is_directory) {
        folder = walk.at;
        const std::string others = Others(st.value(), walk.at, true);
        if (!others.empty()) problems.push_back(before + ", is " + others + puts);
      }
    } else if (walk.kind == Walk::kMissing) {
      folder = walk.at;
      auto st = platform::StatPath(walk.at);
      const std::string others = st.ok() ? Others(st.value(), walk.at, true) : "";
      if (!others.empty()) {
        const bool link = platform::StatPath(absolute).ok();
        problems.push_back(before + (link ? ", leads to " + walk.missing + ", which" : ",") +
                           " does not exist, and " + walk.at + " is " + others +
                           ": they can make it and put a program " + name +
                           " there that haltwatch runs as root");
      }
    } else {
      continue;
    }
    // Folders above (and a file in the way): whoever can change one can swap
    // what lies below it.
    std::vector<std::string> chains = Chain(absolute);
    if (walk.kind == Walk::kExists && folder.empty()) {
      for (std::string& p : Chain(walk.at)) chains.push_back(std::move(p));
    } else {
      for (std::string& p : BothChains(walk.at)) chains.push_back(std::move(p));
    }
    for (const auto& [p, others] : Changers(chains, false)) {
      if (p == folder) continue;
      problems.push_back(before + ": " + p + " is " + others + ": they can put a program " + name +
                         " in " + entry + " that haltwatch runs as root");
    }
  }
  return problems;
}

}  // namespace haltwatch::check
