// The Timeout action: waits its duration, delaying every later stage. (The
// trigger of the same name is triggers::TimeOut.)
#ifndef HALTWATCH_ACTIONS_TIMEOUT_H_
#define HALTWATCH_ACTIONS_TIMEOUT_H_

#include <cstdint>
#include <string>

#include "actions/actions.h"
#include "platform/output.h"

namespace haltwatch::actions {

class TimeOut : public DescribedAction<TimeOut> {
 public:
  static const config::Description<TimeOut> kDescription;
  Step DryExecute() override;
  Step Execute() override;

  int64_t Duration = 0;  // seconds

 private:
  platform::Text waiting_;  // built with the action: printing it needs no memory
};

}  // namespace haltwatch::actions

#endif  // HALTWATCH_ACTIONS_TIMEOUT_H_
