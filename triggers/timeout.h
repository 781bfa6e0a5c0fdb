// The Timeout trigger: fires after a fixed number of seconds. (The action of
// the same name is actions::TimeOut.)
#ifndef HALTWATCH_TRIGGERS_TIMEOUT_H_
#define HALTWATCH_TRIGGERS_TIMEOUT_H_

#include <cstdint>

#include "triggers/triggers.h"

namespace haltwatch::triggers {

class TimeOut : public DescribedTrigger<TimeOut> {
 public:
  static const config::Description<TimeOut> kDescription;
  actions::Outcome Listen(const platform::Env& env, bool test_run) override;

  int64_t Duration = 0;  // seconds
};

}  // namespace haltwatch::triggers

#endif  // HALTWATCH_TRIGGERS_TIMEOUT_H_
