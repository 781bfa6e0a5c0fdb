// One thing the check found: a problem, which fails the check, or a note,
// which does not.
#ifndef HALTWATCH_CMD_HALTWATCH_CHECK_FINDING_H_
#define HALTWATCH_CMD_HALTWATCH_CHECK_FINDING_H_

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

}  // namespace haltwatch::check

#endif  // HALTWATCH_CMD_HALTWATCH_CHECK_FINDING_H_
