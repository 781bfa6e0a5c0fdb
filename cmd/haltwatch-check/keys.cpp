#include "cmd/haltwatch-check/keys.h"

#include <algorithm>
#include <cstdint>

#include "platform/quote.h"

namespace haltwatch::check {
namespace {

constexpr size_t kLimit = 2;
// A key this long that starts a known one ("device" for "deviceName") is
// taken as a shortened spelling of it.
constexpr size_t kShortestPrefix = 4;

// A key as written in the file (its escapes as they stand), quoted: what a
// line cannot show as it is (an invisible character, a control byte) is
// escaped as the switch errors escape it.
std::string Quoted(std::string_view written) {
  std::string quoted(1, '"');
  size_t i = 0;
  while (i < written.size()) {
    if (written[i] == '\\') {
      quoted.append(written.substr(i, 2));
      i += 2;
      continue;
    }
    const size_t next = std::min(written.find('\\', i), written.size());
    const std::string run = platform::QuoteText(written.substr(i, next - i));
    quoted.append(run, 1, run.size() - 2);
    i = next;
  }
  quoted.push_back('"');
  return quoted;
}

// The code points of a UTF-8 text; a byte that starts no valid sequence
// stands for itself, beyond every code point.
std::vector<uint32_t> CodePoints(std::string_view text) {
  std::vector<uint32_t> points;
  size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    const size_t len = b < 0x80         ? 1
                       : (b >> 5) == 6  ? 2
                       : (b >> 4) == 14 ? 3
                       : (b >> 3) == 30 ? 4
                                        : 0;
    bool valid = len > 0 && i + len <= text.size();
    uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; valid && k < len; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      valid = (c & 0xC0) == 0x80;
      cp = cp << 6 | (c & 0x3F);
    }
    if (!valid) {
      points.push_back(0x110000u + b);
      ++i;
      continue;
    }
    points.push_back(cp);
    i += len;
  }
  return points;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// The known spelling `key` is near: within two edits, or a shortened form,
// case ignored; "" when none is.
std::string Suggestion(std::string_view key, const std::vector<std::string>& known) {
  const std::string folded = platform::FoldKey(key);
  std::string best;
  size_t best_distance = kLimit + 1;
  for (const std::string& name : known) {
    const std::string other = platform::FoldKey(name);
    size_t d = EditDistance(folded, other, kLimit);
    if (d > kLimit && folded.size() >= kShortestPrefix && StartsWith(other, folded)) d = kLimit;
    if (d < best_distance) {
      best = name;
      best_distance = d;
    }
  }
  return best;
}

// Keys that are comments by the way they are written: "_comment", "#",
// "//", "comment", "note", ...
bool IsComment(std::string_view key) {
  if (key.empty()) return false;
  if (key[0] == '_' || key[0] == '#' || key.rfind("//", 0) == 0 || key.rfind("$comment", 0) == 0) {
    return true;
  }
  static constexpr std::string_view kWords[] = {"comment", "comments", "note",       "notes",
                                                "remark",  "remarks",  "description"};
  const std::string folded = platform::FoldKey(key);
  return std::find(std::begin(kWords), std::end(kWords), folded) != std::end(kWords);
}

// The way out for an unknown key: where it belongs, the key it was meant to
// be, or every key the object knows.
std::string WayOut(std::string_view key, const KeyScope& scope) {
  const std::string folded = platform::FoldKey(key);
  for (const std::string& name : scope.elsewhere) {
    if (platform::FoldKey(name) == folded) return ": " + Quoted(name) + " " + scope.belongs;
  }
  const std::string near = Suggestion(key, scope.known);
  if (!near.empty()) return " (did you mean " + Quoted(near) + "?)";
  if (scope.known.empty()) return " (" + scope.owner + " takes no options)";
  return " (" + scope.owner + " knows " + ListNames(scope.known) + ")";
}

}  // namespace

size_t EditDistance(std::string_view text_a, std::string_view text_b, size_t limit) {
  // Counted in characters: an invisible one is one edit, whatever its bytes.
  const std::vector<uint32_t> a = CodePoints(text_a), b = CodePoints(text_b);
  const size_t gap = a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
  if (gap > limit) return limit + 1;
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    size_t smallest = row[0];
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
      smallest = std::min(smallest, row[j]);
    }
    if (smallest > limit) return limit + 1;
  }
  return std::min(row[b.size()], limit + 1);
}

std::string NearestName(std::string_view name, const std::vector<std::string>& names) {
  const std::string folded = platform::FoldKey(name);
  for (const std::string& n : names) {
    if (platform::FoldKey(n) == folded) return n;
  }
  std::string best;
  size_t best_distance = kLimit + 1;
  for (const std::string& n : names) {
    const size_t d = EditDistance(folded, platform::FoldKey(n), kLimit);
    if (d < best_distance) {
      best = n;
      best_distance = d;
    }
  }
  return best;
}

std::string ListNames(const std::vector<std::string>& names) {
  std::string list;
  for (const std::string& n : names) {
    if (!list.empty()) list += ", ";
    list += platform::QuoteText(n);
  }
  return list;
}

Findings CheckKeys(std::string_view text, const KeyScope& scope) {
  Findings problems;
  auto members = platform::ObjectMembers(text);
  if (!members.ok()) return problems;
  const std::vector<platform::Field>& fields = scope.fields;
  // The first spelling that filled each field, by the field's position.
  std::vector<std::string_view> first(fields.size());
  std::vector<bool> filled(fields.size(), false);
  for (const platform::Member& m : members.value()) {
    const platform::Field* f = platform::MatchField(fields, m.key);
    if (f == nullptr) {
      const std::string way_out = WayOut(m.key, scope);
      const std::string line = "unknown key " + Quoted(m.written) + scope.where + " is ignored";
      if (IsComment(m.key) && way_out.rfind(" (did you mean", 0) != 0 && way_out[0] != ':') {
        problems.push_back(Note(line + ": it reads as a comment, and haltwatch skips every key "
                                       "it does not know"));
      } else {
        problems.push_back(Problem(line + way_out));
      }
      continue;
    }
    const size_t index = static_cast<size_t>(f - fields.data());
    if (!filled[index]) {
      filled[index] = true;
      first[index] = m.written;
      continue;
    }
    std::string line = "key " + Quoted(m.written) + scope.where + " is given twice";
    if (m.written != first[index]) line += " (first as " + Quoted(first[index]) + ")";
    problems.push_back(Problem(line + ": only the later value counts"));
  }
  return problems;
}

std::string_view BoundValue(std::string_view text, const std::vector<platform::Field>& fields,
                            std::string_view key) {
  std::string_view value;
  auto members = platform::ObjectMembers(text);
  if (!members.ok()) return value;
  for (const platform::Member& m : members.value()) {
    const platform::Field* f = platform::MatchField(fields, m.key);
    if (f != nullptr && f->key == key) value = m.value;
  }
  return value;
}

}  // namespace haltwatch::check
