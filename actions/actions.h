// The action contract, the registry of action types, Fire, and the staged
// actions that a trigger runs stage by stage.
#ifndef HALTWATCH_ACTIONS_ACTIONS_H_
#define HALTWATCH_ACTIONS_ACTIONS_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "internal/config.h"
#include "internal/description.h"
#include "internal/registry.h"
#include "platform/env.h"
#include "platform/error.h"
#include "platform/json.h"
#include "platform/process.h"
#include "platform/program_run.h"

namespace haltwatch::actions {

// What beginning one run of an action asks of the stage loop: it is done
// already (with its result), it waits, or it runs a program whose end
// Action::Ended turns into its result.
struct Step {
  enum class Kind { kDone, kWait, kRun };
  Kind kind = Kind::kDone;
  platform::Error result;                      // kDone
  int64_t nanos = 0;                           // kWait; zero or less does not wait
  const platform::Program* program = nullptr;  // kRun; owned by the action
  // kRun: a start refused for a shortage that others can cure is never
  // given up, for as long as we run (the Shutdown's).
  bool keep_trying = false;

  static Step Done(platform::Error result = {}) { return Step{Kind::kDone, std::move(result)}; }
  static Step Wait(int64_t nanos) { return Step{Kind::kWait, {}, nanos}; }
  static Step Run(const platform::Program& program) { return Step{Kind::kRun, {}, 0, &program}; }
  static Step RunKeepTrying(const platform::Program& program) {
    return Step{Kind::kRun, {}, 0, &program, true};
  }
};

// Everything that can be executed. A run begins with Execute (the real form)
// or DryExecute (the test form), which print what the action says first and
// return at once; the stage loop does the waiting. Each run ends with exactly
// one result, which the loop records.
class Action {
 public:
  virtual ~Action() = default;
  // Builds a new action of the receiver's type from one entry; the receiver
  // only selects the type.
  virtual platform::Result<std::unique_ptr<Action>> Create(
      const config::ActionConfig& config) const = 0;
  // The test form: checks and reports what Execute would do.
  virtual Step DryExecute() = 0;
  virtual Step Execute() = 0;
  // After a Step::Run of either form (`test_run` says which): the program's
  // end, or a start that failed for good, as the action's result.
  virtual platform::Error Ended(bool test_run, platform::ProgramEnd end);
};

// An action type as the registry lists it, describing itself for the
// reference.
using DocumentedAction = config::Prototype<Action, config::ActionConfig>;

// An action type described once, by T::kDescription, and built one way
// (Build, which is config::BuildFrom).
template <typename T>
using DescribedAction = config::DescribedType<T, DocumentedAction>;

// The registry: a fresh list of prototypes, in registry order.
std::vector<std::unique_ptr<DocumentedAction>> GetAllActions();
std::vector<std::unique_ptr<config::Documenter>> GetDocumenters();

// Builds one action from one entry through the registry.
platform::Result<std::unique_ptr<Action>> NewSingleAction(const config::ActionConfig& config);

// What a firing came to.
struct Outcome {
  int64_t actions = 0;  // actions that ran
  int64_t failed = 0;   // of them, those that reported an error
};

// Told of every action that ends with an error, by its 1-based place in
// its entry's list of actions, after the stage's error line.
class FailureSink {
 public:
  virtual ~FailureSink() = default;
  virtual void Failed(size_t position, const platform::Error& error) noexcept = 0;
};

// The actions of one stage.
struct Stage {
  std::vector<std::unique_ptr<Action>> Actions;
  std::vector<size_t> Positions;  // each action's 1-based place in its entry's list
};

// A trigger's actions grouped into stages in ascending stage order. Stages
// run one after another; the actions of a stage all run at once, in one loop
// on the calling thread (actions/stage_loop.h).
class StagedActions {
 public:
  // Every stage in the real form, or in the test form.
  Outcome Execute(const platform::Env& env) { return Run(false, env); }
  Outcome DryExecute(const platform::Env& env) { return Run(true, env); }
  // Either; `sink`, when not null, is told of each failure.
  Outcome Run(bool test_run, const platform::Env& env, FailureSink* sink = nullptr);

  int64_t StageCount = 0;  // leading stages skipped
  std::vector<Stage> Stages;
};

// Runs `a` in the test form when `test_run`, else in the real one, and
// returns when every stage is done.
Outcome Fire(StagedActions& a, const platform::Env& env, bool test_run);

// Builds the composite from a trigger entry's action entries; the first entry
// that fails to build (in stage order) gives the error.
platform::Result<std::unique_ptr<StagedActions>> NewAction(
    const std::vector<config::ActionConfig>& config);

// The composite of actions already built, `built[i]` (not null) from
// `config[i]`, staged as NewAction stages them.
std::unique_ptr<StagedActions> StageActions(const std::vector<config::ActionConfig>& config,
                                            std::vector<std::unique_ptr<Action>> built);

}  // namespace haltwatch::actions

#endif  // HALTWATCH_ACTIONS_ACTIONS_H_
