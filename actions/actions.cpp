/*
 * Turns a trigger's config entries into actions grouped by stage, then fires them. NewAction
 * builds each entry through the registry and hands the results to StageActions for grouping. Fire
 * selects the form, and Run passes the stages in turn to RunStage, summing their outcomes.
 */
#include "actions/actions.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "actions/printer.h"
#include "actions/shell_script.h"
#include "actions/shutdown.h"
#include "actions/stage_loop.h"
#include "actions/timeout.h"
#include "actions/unix_command.h"
#include "platform/notify.h"
#include "platform/output.h"

namespace haltwatch::actions {

// The default result is the program's own error, in both forms; an action that must interpret the
// end overrides this.
platform::Error Action::Ended(bool, platform::ProgramEnd end) { return std::move(end.error); }

namespace {

// In registry order.
const config::Registry<DocumentedAction>& Types() {
  // Built on the first call and shared afterwards, so no other static's initialization order
  // matters.
  static const auto types =
      config::Registry<DocumentedAction>::Of<Printer, TimeOut, Command, ShellScript, Shutdown>(
          "Action");
  return types;
}

}  // namespace

std::vector<std::unique_ptr<DocumentedAction>> GetAllActions() { return Types().Prototypes(); }

std::vector<std::unique_ptr<config::Documenter>> GetDocumenters() { return Types().Documenters(); }

platform::Result<std::unique_ptr<Action>> NewSingleAction(const config::ActionConfig& config) {
  return Types().Build(config);
}

Outcome StagedActions::Run(bool test_run, const platform::Env& env, FailureSink* sink) {
  Outcome total;
  for (size_t p = 0; p < Stages.size(); ++p) {
    // Skipped stages still count in the numbering: with StageCount 2 of three, only "Execute Stage
    // 3" is printed. A negative count skips nothing.
    if (static_cast<int64_t>(p) < StageCount) continue;
    // Built without allocation: running short of memory must not lose a stage.
    char line[48];
    std::snprintf(line, sizeof line, "Execute Stage %zu\n", p + 1);
    platform::Print(std::string_view(line));
    if (env.notifier.Notifying()) {
      env.notifier.Status("firing entry " + std::to_string(env.notifier.EntryNumber()) +
                          ": stage " + std::to_string(p + 1) + " of " +
                          std::to_string(Stages.size()));
    }
    // Positions matter only to a sink; without one, a stage may leave them empty.
    const Outcome o = RunStage(Stages[p].Actions, test_run, p + 1, env,
                               sink == nullptr ? nullptr : &Stages[p].Positions, sink);
    total.actions += o.actions;
    total.failed += o.failed;
  }
  return total;
}

Outcome Fire(StagedActions& a, const platform::Env& env, bool test_run) {
  return test_run ? a.DryExecute(env) : a.Execute(env);
}

platform::Result<std::unique_ptr<StagedActions>> NewAction(
    const std::vector<config::ActionConfig>& config) {
  std::vector<const config::ActionConfig*> sorted;
  sorted.reserve(config.size());
  for (const auto& entry : config) sorted.push_back(&entry);
  // Sorting pointers leaves the config untouched, and stability keeps entry order within a stage.
  // Stages 10, 0, 5, 0 build entries 2, 4, 3, 1, which decides whose error is returned.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto* a, const auto* b) { return a->Stage < b->Stage; });

  std::vector<std::unique_ptr<Action>> built(config.size());
  for (const config::ActionConfig* entry : sorted) {
    auto action = NewSingleAction(*entry);
    if (!action.ok()) return action.error();
    // The pointer's offset recovers the entry's original index, keeping `built` parallel to
    // `config`.
    built[static_cast<size_t>(entry - config.data())] = std::move(action).value();
  }
  return StageActions(config, std::move(built));
}

std::unique_ptr<StagedActions> StageActions(const std::vector<config::ActionConfig>& config,
                                            std::vector<std::unique_ptr<Action>> built) {
  // Stages in ascending order; in each, its actions in entry order.
  std::map<int64_t, Stage> groups;
  // Needs one built action per entry. Stages 10, 0, 5, 0 give Positions {2, 4}, {3}, {1}.
  for (size_t i = 0; i < config.size(); ++i) {
    Stage& stage = groups[config[i].Stage];
    stage.Actions.push_back(std::move(built[i]));
    stage.Positions.push_back(i + 1);
  }
  auto staged = std::make_unique<StagedActions>();
  // The configured numbers are dropped here; Run numbers stages by index, so stage 10 above
  // becomes Stage 3.
  for (auto& [number, stage] : groups) staged->Stages.push_back(std::move(stage));
  return staged;
}

}  // namespace haltwatch::actions
