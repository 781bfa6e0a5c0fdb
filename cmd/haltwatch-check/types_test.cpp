#include "cmd/haltwatch-check/types.h"

#include <gtest/gtest.h>

namespace haltwatch::check {
namespace {

// Each registered type is matched by exactly one row, and each row by a
// registered type: a type added, renamed or re-based without a rule fails
// here instead of dropping out of the check.
template <typename Prototypes, typename Rows>
void ExpectOneRowEach(const Prototypes& prototypes, const Rows& rows, const char* table) {
  std::vector<int> matched(rows.size(), 0);
  for (const auto& prototype : prototypes) {
    int rows_matching = 0;
    for (size_t r = 0; r < rows.size(); ++r) {
      if (!rows[r].is(*prototype)) continue;
      ++rows_matching;
      ++matched[r];
    }
    EXPECT_EQ(rows_matching, 1) << "type " << prototype->GetName() << ": rows of " << table
                                << " that match it";
  }
  for (size_t r = 0; r < rows.size(); ++r) {
    EXPECT_EQ(matched[r], 1) << "row " << r << " of " << table << ": registered types it matches";
  }
}

TEST(CheckTypes, EveryRegisteredActionTypeHasOneRow) {
  ExpectOneRowEach(actions::GetAllActions(), ActionTypes(), "ActionTypes()");
}

TEST(CheckTypes, EveryRegisteredTriggerTypeHasOneRow) {
  ExpectOneRowEach(triggers::GetAllTriggers(), TriggerTypes(), "TriggerTypes()");
}

}  // namespace
}  // namespace haltwatch::check
