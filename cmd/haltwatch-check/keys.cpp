#include "cmd/haltwatch-check/keys.h"

#include <algorithm>

namespace haltwatch::check {
namespace {

// The known key within two edits of `key`, ignoring case, or "".
std::string Suggestion(std::string_view key, const std::vector<platform::Field>& fields,
                       const std::vector<std::string>& documented) {
  constexpr size_t kLimit = 2;
  const std::string folded = platform::FoldKey(key);
  const platform::Field* best = nullptr;
  size_t best_distance = kLimit + 1;
  for (const platform::Field& f : fields) {
    const size_t d = EditDistance(folded, platform::FoldKey(f.key), kLimit);
    if (d < best_distance) {
      best = &f;
      best_distance = d;
    }
  }
  if (best == nullptr) return "";
  const std::string field = platform::FoldKey(best->key);
  for (const std::string& name : documented) {
    if (platform::FoldKey(name) == field) return name;
  }
  return std::string(best->key);
}

std::string Quoted(std::string_view written) {
  std::string quoted(1, '"');
  quoted.append(written);
  quoted.push_back('"');
  return quoted;
}

}  // namespace

size_t EditDistance(std::string_view a, std::string_view b, size_t limit) {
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

std::vector<std::string> CheckKeys(std::string_view text,
                                   const std::vector<platform::Field>& fields,
                                   std::string_view where,
                                   const std::vector<std::string>& documented) {
  std::vector<std::string> problems;
  auto members = platform::ObjectMembers(text);
  if (!members.ok()) return problems;
  // The first spelling that filled each field, by the field's position.
  std::vector<std::string_view> first(fields.size());
  std::vector<bool> filled(fields.size(), false);
  for (const platform::Member& m : members.value()) {
    const platform::Field* f = platform::MatchField(fields, m.key);
    if (f == nullptr) {
      std::string line = "unknown key " + Quoted(m.written) + std::string(where) + " is ignored";
      const std::string near = Suggestion(m.key, fields, documented);
      if (!near.empty()) line += " (did you mean \"" + near + "\"?)";
      problems.push_back(std::move(line));
      continue;
    }
    const size_t index = static_cast<size_t>(f - fields.data());
    if (!filled[index]) {
      filled[index] = true;
      first[index] = m.written;
      continue;
    }
    std::string line = "key " + Quoted(m.written) + std::string(where) + " is given twice";
    if (m.written != first[index]) line += " (first as " + Quoted(first[index]) + ")";
    problems.push_back(line + ": only the later value counts");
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
