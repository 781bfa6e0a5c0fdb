// What a Command's program receives: its words exactly as the split made
// them. A shell would have changed some of them (operators, redirections,
// patterns, ~, $, backquotes, quotes, backslashes, braces), and a word that
// starts with a dash other than "-" is no option to any program.
#ifndef HALTWATCH_CMD_HALTWATCH_CHECK_WORDS_H_
#define HALTWATCH_CMD_HALTWATCH_CHECK_WORDS_H_

#include <string>
#include <vector>

#include "cmd/haltwatch-check/finding.h"

namespace haltwatch::check {

// The findings for the words of one Command (program first); `shown`
// starts each line ("command \"...\": ").
Findings CheckWords(const std::vector<std::string>& words, const std::string& shown);

// `text` as the lines show a name: as it is, or quoted when it holds
// anything a line cannot show as it is.
std::string Shown(const std::string& text);

}  // namespace haltwatch::check

#endif  // HALTWATCH_CMD_HALTWATCH_CHECK_WORDS_H_
