// The Timeout trigger: fires after a fixed number of seconds.
#ifndef HALTWATCH_TRIGGERS_TIMEOUT_H_
#define HALTWATCH_TRIGGERS_TIMEOUT_H_

#include <memory>
#include <string>
#include <vector>

#include "actions/actions.h"
#include "triggers/triggers.h"

namespace haltwatch::triggers {

class TimeOut : public DocumentedTrigger {
 public:
  platform::Result<std::unique_ptr<Trigger>> Create(
      const config::KillSwitchConfig& config) const override;
  std::string GetDescription() const override;
  std::string GetExample() const override;
  std::string GetName() const override;
  std::vector<config::ConfigOption> GetOptions() const override;
  std::vector<platform::Field> OptionFields() override;
  actions::Outcome Listen(bool test_run) override;

  int64_t Duration = 0;  // seconds

 private:
  std::unique_ptr<actions::StagedActions> action;
};

}  // namespace haltwatch::triggers

#endif  // HALTWATCH_TRIGGERS_TIMEOUT_H_
