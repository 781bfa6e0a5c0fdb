// One thing the check found: a problem, which fails the check, or a note,
// which does not.
#ifndef HALTWATCH_CMD_HALTWATCH_CHECK_FINDING_H_
#define HALTWATCH_CMD_HALTWATCH_CHECK_FINDING_H_

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

namespace haltwatch::check {

struct Finding {
  std::string text;  // a note's starts with "note: "
  bool problem;
};

inline Finding Problem(std::string text) { return {std::move(text), true}; }
inline Finding Note(const std::string& text) { return {"note: " + text, false}; }

using Findings = std::vector<Finding>;

// What a path that is no regular file is instead, as the lines say it.
inline std::string KindOf(uint32_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "no regular file";
}

}  // namespace haltwatch::check

#endif  // HALTWATCH_CMD_HALTWATCH_CHECK_FINDING_H_
