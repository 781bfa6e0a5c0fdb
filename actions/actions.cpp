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

platform::Error Action::Ended(bool, platform::ProgramEnd end) { return std::move(end.error); }

namespace {

// One registered type: found by its name, built without a prototype.
struct ActionType {
  std::string_view name;
  platform::Result<std::unique_ptr<Action>> (*build)(const config::ActionConfig&);
  std::unique_ptr<DocumentedAction> (*prototype)();
};

template <typename T>
ActionType TypeOf() {
  return {T::kDescription.name, &T::Build,
          []() -> std::unique_ptr<DocumentedAction> { return std::make_unique<T>(); }};
}

// In registry order.
const std::vector<ActionType>& Types() {
  static const std::vector<ActionType> types = {TypeOf<Printer>(), TypeOf<TimeOut>(),
                                                TypeOf<Command>(), TypeOf<ShellScript>(),
                                                TypeOf<Shutdown>()};
  return types;
}

}  // namespace

std::vector<std::unique_ptr<DocumentedAction>> GetAllActions() {
  std::vector<std::unique_ptr<DocumentedAction>> all;
  for (const ActionType& t : Types()) all.push_back(t.prototype());
  return all;
}

std::vector<std::unique_ptr<config::Documenter>> GetDocumenters() {
  std::vector<std::unique_ptr<config::Documenter>> docs;
  for (auto& a : GetAllActions()) docs.push_back(std::move(a));
  return docs;
}

platform::Result<std::unique_ptr<Action>> NewSingleAction(const config::ActionConfig& config) {
  for (const ActionType& t : Types()) {
    if (t.name == config.Type) return t.build(config);
  }
  return config::TypeNotFoundError("Action", config.Type);
}

Outcome StagedActions::Run(bool test_run, const platform::Env& env, FailureSink* sink) {
  Outcome total;
  for (size_t p = 0; p < Stages.size(); ++p) {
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
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto* a, const auto* b) { return a->Stage < b->Stage; });

  auto staged = std::make_unique<StagedActions>();
  std::map<int64_t, Stage> groups;
  for (const config::ActionConfig* entry : sorted) {
    auto action = NewSingleAction(*entry);
    if (!action.ok()) return action.error();
    Stage& stage = groups[entry->Stage];
    stage.Actions.push_back(std::move(action).value());
    stage.Positions.push_back(static_cast<size_t>(entry - config.data()) + 1);
  }
  for (auto& [number, stage] : groups) staged->Stages.push_back(std::move(stage));
  return staged;
}

}  // namespace haltwatch::actions
