// The action contract, the registry of action types, Fire, and the staged
// runner that executes a trigger's actions stage by stage.
#ifndef HALTWATCH_ACTIONS_ACTIONS_H_
#define HALTWATCH_ACTIONS_ACTIONS_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "internal/config.h"
#include "platform/channel.h"
#include "platform/error.h"
#include "platform/json.h"

namespace haltwatch::actions {

// Where the actions of one trigger report: one result per execution, the
// empty Error for success. Owned by the trigger's StagedActions; every action
// holds it for sending only.
using ActionResultChan = platform::Channel<platform::Error>*;

// Everything that can be executed. Every execution, real or test form, sends
// exactly one value on the action's channel, as its last step.
class Action {
 public:
  virtual ~Action() = default;
  // Builds a new action of the receiver's type from one entry; the receiver
  // only selects the type.
  virtual platform::Result<std::unique_ptr<Action>> Create(const config::ActionConfig& config,
                                                           ActionResultChan c) const = 0;
  // The test form: checks and reports what Execute would do.
  virtual void DryExecute() = 0;
  virtual void Execute() = 0;
};

// An action type that also describes itself for the reference.
class DocumentedAction : public Action, public config::Documenter {
 public:
  // The option keys, bound to this value's fields: Create decodes with this
  // list, and haltwatch-check knows a key exactly when it is in it.
  virtual std::vector<platform::Field> OptionFields() = 0;
};

// Process-wide: when true every firing runs the test forms. Written once at
// start-up, before any thread exists; only read afterwards.
extern bool TestRun;

// Runs `a` in the form TestRun selects and returns when it is done.
void Fire(Action& a);

// Whether any action of any run so far reported an error (the stage runner
// printed "Error occured on Stage N: ...").
bool AnyActionFailed();

// The registry: a fresh list of prototypes, in registry order.
std::vector<std::unique_ptr<DocumentedAction>> GetAllActions();
std::vector<std::unique_ptr<config::Documenter>> GetDocumenters();

// Builds one action from one entry through the registry.
platform::Result<std::unique_ptr<Action>> NewSingleAction(const config::ActionConfig& config,
                                                          ActionResultChan c);

// The actions of one stage.
struct Stage {
  std::vector<std::unique_ptr<Action>> Actions;
};

// A trigger's actions grouped into stages in ascending stage order. Stages
// run one after another; the actions of a stage all run at once, each on its
// own thread.
class StagedActions : public Action {
 public:
  platform::Result<std::unique_ptr<Action>> Create(const config::ActionConfig& config,
                                                   ActionResultChan c) const override;
  void DryExecute() override;
  void Execute() override;

  // Declared first so that it outlives the actions that hold it.
  std::unique_ptr<platform::Channel<platform::Error>> ActionChan;
  int64_t StageCount = 0;
  std::vector<Stage> Stages;

 private:
  void executeInternal(void (Action::*operation)());
};

// Builds the composite from a trigger entry's action entries; the first entry
// that fails to build (in stage order) gives the error.
platform::Result<std::unique_ptr<Action>> NewAction(
    const std::vector<config::ActionConfig>& config);

}  // namespace haltwatch::actions

#endif  // HALTWATCH_ACTIONS_ACTIONS_H_
