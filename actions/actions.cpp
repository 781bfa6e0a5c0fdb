#include "actions/actions.h"

#include <errno.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <map>
#include <string>

#include "actions/printer.h"
#include "actions/shell_script.h"
#include "actions/shutdown.h"
#include "actions/timeout.h"
#include "actions/unix_command.h"
#include "platform/clock.h"
#include "platform/output.h"

namespace haltwatch::actions {

bool TestRun = false;

namespace {
std::atomic<bool> anyActionFailed{false};
}  // namespace

bool AnyActionFailed() { return anyActionFailed.load(); }

void Fire(Action& a) {
  if (TestRun) {
    a.DryExecute();
  } else {
    a.Execute();
  }
}

std::vector<std::unique_ptr<DocumentedAction>> GetAllActions() {
  std::vector<std::unique_ptr<DocumentedAction>> all;
  all.push_back(std::make_unique<Printer>());
  all.push_back(std::make_unique<TimeOut>());
  all.push_back(std::make_unique<Command>());
  all.push_back(std::make_unique<ShellScript>());
  all.push_back(std::make_unique<Shutdown>());
  return all;
}

std::vector<std::unique_ptr<config::Documenter>> GetDocumenters() {
  std::vector<std::unique_ptr<config::Documenter>> docs;
  for (auto& a : GetAllActions()) docs.push_back(std::move(a));
  return docs;
}

platform::Result<std::unique_ptr<Action>> NewSingleAction(const config::ActionConfig& config,
                                                          ActionResultChan c) {
  for (const auto& prototype : GetAllActions()) {
    if (prototype->GetName() == config.Type) return prototype->Create(config, c);
  }
  return platform::Error("Error parsing config: Action with type " + config.Type +
                         " does not exists");
}

platform::Result<std::unique_ptr<Action>> StagedActions::Create(const config::ActionConfig&,
                                                                ActionResultChan) const {
  return std::unique_ptr<Action>(std::make_unique<StagedActions>());
}

void StagedActions::Execute() { executeInternal(&Action::Execute); }

void StagedActions::DryExecute() { executeInternal(&Action::DryExecute); }

namespace {

// Every action thread gets a modest stack: a stage may start thousands.
#ifdef HALTWATCH_SANITIZER
constexpr size_t kActionStackSize = 4 << 20;
#else
constexpr size_t kActionStackSize = 256 << 10;
#endif

struct Task {
  Action* action;
  void (Action::*operation)();
  ActionResultChan channel;
};

void* RunTask(void* arg) {
  Task* task = static_cast<Task*>(arg);
  // The catch-all keeps the result rule: an exception becomes the action's
  // one result instead of escaping the thread.
  try {
    (task->action->*task->operation)();
  } catch (const std::exception& e) {
    task->channel->Send(platform::Error(std::string("action failed: ") + e.what()));
  } catch (...) {
    task->channel->Send(platform::Error("action failed: unknown exception"));
  }
  return nullptr;
}

}  // namespace

void StagedActions::executeInternal(void (Action::*operation)()) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kActionStackSize);
  for (size_t p = 0; p < Stages.size(); ++p) {
    if (static_cast<int64_t>(p) < StageCount) continue;
    const std::string position = std::to_string(p + 1);
    platform::Print("Execute Stage " + position + "\n");
    std::vector<std::unique_ptr<Action>>& stage = Stages[p].Actions;
    std::vector<Task> tasks(stage.size());
    std::vector<pthread_t> threads;
    threads.reserve(stage.size());
    size_t received = 0;
    auto receive = [&] {
      platform::Error result = ActionChan->Receive();
      ++received;
      if (result) {
        anyActionFailed.store(true);
        platform::Print("Error occured on Stage " + position + ": " + result.message() + "\n");
      }
    };
    for (size_t i = 0; i < stage.size(); ++i) {
      tasks[i] = Task{stage[i].get(), operation, ActionChan.get()};
      pthread_t thread;
      // Under a tasks limit the system refuses new threads: take a result,
      // which frees a task once its sender ends, and try again. Every action
      // still runs; nothing aborts.
      while (pthread_create(&thread, &attr, RunTask, &tasks[i]) != 0) {
        if (received < threads.size()) {
          receive();
        } else {
          platform::SleepNanos(1000000);
        }
      }
      threads.push_back(thread);
    }
    while (received < stage.size()) receive();
    for (pthread_t thread : threads) pthread_join(thread, nullptr);
  }
  pthread_attr_destroy(&attr);
}

platform::Result<std::unique_ptr<Action>> NewAction(
    const std::vector<config::ActionConfig>& config) {
  std::vector<const config::ActionConfig*> sorted;
  sorted.reserve(config.size());
  for (const auto& entry : config) sorted.push_back(&entry);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto* a, const auto* b) { return a->Stage < b->Stage; });

  auto staged = std::make_unique<StagedActions>();
  staged->ActionChan = std::make_unique<platform::Channel<platform::Error>>();
  std::map<int64_t, Stage> groups;
  for (const config::ActionConfig* entry : sorted) {
    auto action = NewSingleAction(*entry, staged->ActionChan.get());
    if (!action.ok()) return action.error();
    groups[entry->Stage].Actions.push_back(std::move(action).value());
  }
  for (auto& [number, stage] : groups) staged->Stages.push_back(std::move(stage));
  return std::unique_ptr<Action>(std::move(staged));
}

}  // namespace haltwatch::actions
