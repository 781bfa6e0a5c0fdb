// The trigger contract and the registry of trigger types.
#ifndef HALTWATCH_TRIGGERS_TRIGGERS_H_
#define HALTWATCH_TRIGGERS_TRIGGERS_H_

#include <memory>
#include <vector>

#include "actions/actions.h"
#include "internal/config.h"
#include "internal/description.h"
#include "platform/error.h"
#include "platform/json.h"

namespace haltwatch::triggers {

// A built trigger: Listen blocks the calling thread until the condition
// occurs (watched and waited for through `env`), fires the trigger's actions
// (in the test form when `test_run`) and returns once they have all run, with
// what they came to.
class Trigger {
 public:
  virtual ~Trigger() = default;
  virtual platform::Result<std::unique_ptr<Trigger>> Create(
      const config::KillSwitchConfig& config) const = 0;
  virtual actions::Outcome Listen(const platform::Env& env, bool test_run) = 0;
};

class DocumentedTrigger : public Trigger, public config::Documenter {
 public:
  // The option keys, bound to this value's fields: Create decodes with this
  // list, and haltwatch-check knows a key exactly when it is in it.
  virtual std::vector<platform::Field> OptionFields() = 0;

 protected:
  std::unique_ptr<actions::StagedActions> action;  // the entry's, built with the trigger
};

// A trigger type described once, by T::kDescription, and built one way
// (Build): config::BuildFrom, then the entry's actions. Base is
// DocumentedTrigger or a class derived from it.
template <typename T, typename Base = DocumentedTrigger>
class DescribedTrigger : public config::Described<T, Base> {
 public:
  platform::Result<std::unique_ptr<Trigger>> Create(
      const config::KillSwitchConfig& config) const override {
    return Build(config);
  }
  static platform::Result<std::unique_ptr<Trigger>> Build(const config::KillSwitchConfig& config) {
    auto built = config::BuildFrom<T>(config.Options);
    if (!built.ok()) return built.error();
    std::unique_ptr<T> t = std::move(built).value();
    auto staged = actions::NewAction(config.Actions);
    if (!staged.ok()) return staged.error();
    t->action = std::move(staged).value();
    return std::unique_ptr<Trigger>(std::move(t));
  }
  std::vector<platform::Field> OptionFields() override {
    return config::FieldsOf(T::kDescription, static_cast<T&>(*this));
  }
};

// The registry: a fresh list of prototypes, in registry order.
std::vector<std::unique_ptr<DocumentedTrigger>> GetAllTriggers();
std::vector<std::unique_ptr<config::Documenter>> GetDocumenters();

// Builds the trigger for one entry by its type name.
platform::Result<std::unique_ptr<Trigger>> NewTrigger(const config::KillSwitchConfig& config);

}  // namespace haltwatch::triggers

#endif  // HALTWATCH_TRIGGERS_TRIGGERS_H_
