#include "cmd/haltwatch-check/words.h"

#include <algorithm>
#include <string_view>

#include "cmd/haltwatch-check/keys.h"
#include "platform/quote.h"

namespace haltwatch::check {
namespace {

// Words that mean something only to a shell; a Command hands them to its
// program as arguments.
constexpr std::string_view kShellWords[] = {"&&", "||", "|",  ";",  "&",   "<",
                                            ">",  "2>", ">>", "&>", "2>&1"};
// How a word that holds one begins: a redirection or a pipe.
constexpr std::string_view kShellStarts[] = {">", "<", "2>", "&>", "|"};

// find's options whose value is a pattern for find itself, and those that
// end with a ";" or "+" of find's own.
constexpr std::string_view kFindPatterns[] = {"-name",      "-iname",     "-path",  "-ipath",
                                              "-regex",     "-iregex",    "-lname", "-ilname",
                                              "-wholename", "-iwholename"};
constexpr std::string_view kFindRuns[] = {"-exec", "-execdir", "-ok", "-okdir"};

// Dashes that look like "-" but are other characters, in UTF-8: hyphen,
// non-breaking hyphen, figure dash, en dash, em dash, horizontal bar, minus
// sign, small em dash, small hyphen-minus, fullwidth hyphen-minus, soft
// hyphen.
constexpr std::pair<std::string_view, const char*> kDashes[] = {
    {"\xE2\x80\x90", "U+2010"}, {"\xE2\x80\x91", "U+2011"}, {"\xE2\x80\x92", "U+2012"},
    {"\xE2\x80\x93", "U+2013"}, {"\xE2\x80\x94", "U+2014"}, {"\xE2\x80\x95", "U+2015"},
    {"\xE2\x88\x92", "U+2212"}, {"\xEF\xB9\x98", "U+FE58"}, {"\xEF\xB9\xA3", "U+FE63"},
    {"\xEF\xBC\x8D", "U+FF0D"}, {"\xC2\xAD", "U+00AD"},
};

template <typename List>
bool IsIn(const List& list, std::string_view word) {
  return std::find(std::begin(list), std::end(list), word) != std::end(list);
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string LastPart(const std::string& name) { return name.substr(name.rfind('/') + 1); }

// Whether a shell takes `word` as an operator or a redirection, alone or
// stuck to a word.
bool IsShellSyntax(const std::string& word) {
  if (IsIn(kShellWords, word)) return true;
  for (std::string_view start : kShellStarts) {
    if (StartsWith(word, start)) return true;
  }
  if (word.find("&&") != std::string::npos || word.find("||") != std::string::npos) return true;
  const bool escaped = word.size() > 1 && word[word.size() - 2] == '\\';
  return !escaped && (EndsWith(word, ";") || EndsWith(word, "&") || EndsWith(word, "|"));
}

bool HasPattern(const std::string& word) {
  const bool url = word.find("://") != std::string::npos;
  if (word.find('*') != std::string::npos) return true;
  if (!url && word.find('?') != std::string::npos) return true;
  const size_t open = word.find('[');
  return open != std::string::npos && word.find(']', open + 2) != std::string::npos;
}

bool HasVariable(const std::string& word) {
  for (size_t at = word.find('$'); at != std::string::npos; at = word.find('$', at + 1)) {
    if (at + 1 >= word.size()) break;
    const char c = word[at + 1];
    if (c == '_' || c == '{' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
        (c >= '0' && c <= '9') || std::string_view("?$!#@*-").find(c) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

bool HasBraces(const std::string& word) {
  const size_t open = word.find('{');
  if (open == std::string::npos) return false;
  const size_t close = word.find('}', open);
  if (close == std::string::npos) return false;
  const std::string_view inside = std::string_view(word).substr(open + 1, close - open - 1);
  return inside.find(',') != std::string_view::npos || inside.find("..") != std::string_view::npos;
}

// What a shell would make of `word`, as the lines name it; empty when it
// would leave it as it is.
std::vector<std::string> ShellMeanings(const std::string& word) {
  std::vector<std::string> kinds;
  if (HasPattern(word)) kinds.push_back("a pattern");
  if (word[0] == '~') kinds.push_back("a home folder");
  if (word.find("$(") != std::string::npos || word.find('`') != std::string::npos) {
    kinds.push_back("a command substitution");
  }
  if (HasVariable(word)) kinds.push_back("a variable");
  if (word.find_first_of("'\"") != std::string::npos) kinds.push_back("quotes");
  if (word.find('\\') != std::string::npos) kinds.push_back("a backslash");
  if (HasBraces(word)) kinds.push_back("braces");
  return kinds;
}

std::string Join(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
  return text;
}

std::string Receives(const std::vector<std::string>& words) {
  const std::vector<std::string> arguments(words.begin() + 1, words.end());
  return Shown(words[0]) + " receives " +
         (arguments.empty() ? std::string("no arguments")
                            : ListNames(arguments) + " as its arguments");
}

}  // namespace

std::string Shown(const std::string& text) {
  std::string quoted = platform::QuoteText(text);
  return quoted == "\"" + text + "\"" ? text : quoted;
}

Findings CheckWords(const std::vector<std::string>& words, const std::string& shown) {
  Findings found;
  std::vector<std::string> syntax, expanded, meanings;
  bool find_seen = false, find_runs = false;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // find takes its own patterns, and its own ";" or "+" after -exec.
    const bool find_pattern = find_seen && i > 0 && IsIn(kFindPatterns, words[i - 1]);
    const bool find_end = find_runs && (w == ";" || w == "+");
    if (LastPart(w) == "find") find_seen = true;
    if (find_seen && IsIn(kFindRuns, w)) find_runs = true;
    if (find_end) {
      find_runs = false;
      continue;
    }
    std::vector<std::string> kinds = ShellMeanings(w);
    if (find_pattern)
      kinds.erase(std::remove(kinds.begin(), kinds.end(), "a pattern"), kinds.end());
    if (IsShellSyntax(w)) {
      // An operator alone, or stuck to quotes and the like.
      if (kinds.empty()) {
        syntax.push_back(w);
        continue;
      }
      kinds.push_back("an operator");
    }
    if (kinds.empty()) continue;
    expanded.push_back(w);
    for (std::string& k : kinds) {
      if (std::find(meanings.begin(), meanings.end(), k) == meanings.end()) {
        meanings.push_back(std::move(k));
      }
    }
  }
  if (!syntax.empty()) {
    found.push_back(Problem(shown + ListNames(syntax) + (syntax.size() == 1 ? " is" : " are") +
                            " shell syntax, but a Command runs no shell: " + Receives(words) +
                            " (use a ShellScript for this)"));
  }
  if (!expanded.empty()) {
    found.push_back(Problem(
        shown + ListNames(expanded) + (expanded.size() == 1 ? " means" : " mean") +
        " something only to a shell (" + Join(meanings) + "), but a Command runs no shell: " +
        Receives(words) + ", as written (use a ShellScript for this)"));
  }
  for (size_t i = 1; i < words.size(); ++i) {
    for (const auto& [dash, code] : kDashes) {
      if (!StartsWith(words[i], dash)) continue;
      found.push_back(Problem(
          shown + platform::QuoteText(words[i]) + " starts with " + platform::QuoteText(dash) +
          " (" + code + "), not with \"-\": " + Shown(words[0]) +
          " takes it for a name, not for an option (write " +
          platform::QuoteText(std::string(1, '-').append(words[i], dash.size())) + ")"));
    }
  }
  return found;
}

}  // namespace haltwatch::check
