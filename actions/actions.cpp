#include "actions/actions.h"

#include <errno.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <map>
#include <new>
#include <string>

#include "actions/printer.h"
#include "actions/shell_script.h"
#include "actions/shutdown.h"
#include "actions/timeout.h"
#include "actions/unix_command.h"
#include "platform/clock.h"
#include "platform/output.h"
#include "platform/slots.h"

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
  return config::TypeNotFoundError("Action", config.Type);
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

// One action's run on a thread of its own. Once the action is done the task
// puts itself on the stage's list of ended tasks, whose threads the runner
// may then join without waiting.
struct Task {
  Action* action = nullptr;
  void (Action::*operation)() = nullptr;
  ActionResultChan channel = nullptr;
  std::atomic<Task*>* ended = nullptr;
  Task* next_ended = nullptr;
  pthread_t thread{};
  bool joined = false;  // the runner's own
};

void SendFailure(Task* task, const char* what) noexcept {
  platform::Error err;
  try {
    err = platform::Error(std::string("action failed: ") + what);
  } catch (...) {
    err = platform::Error("action failed");  // short enough to need no memory
  }
  task->channel->Send(std::move(err));
}

void* RunTask(void* arg) {
  Task* task = static_cast<Task*>(arg);
  // The catch-all keeps the result rule: an exception becomes the action's
  // one result instead of escaping the thread.
  try {
    (task->action->*task->operation)();
  } catch (const std::exception& e) {
    SendFailure(task, e.what());
  } catch (...) {
    SendFailure(task, "unknown exception");
  }
  platform::ActionThreadDone();
  Task* head = task->ended->load(std::memory_order_relaxed);
  do {
    task->next_ended = head;
  } while (!task->ended->compare_exchange_weak(head, task, std::memory_order_release,
                                               std::memory_order_relaxed));
  return nullptr;
}

// Prints a stage's result when it is an error: the one place the stage's
// error line is printed.
void ReportResult(const char* position, const platform::Error& result) noexcept {
  if (!result) return;
  anyActionFailed.store(true);
  try {
    platform::Print("Error occured on Stage " + std::string(position) + ": " + result.message() +
                    "\n");
  } catch (...) {
    // No memory for the line: a fixed one, built where no allocation is needed.
    char line[96];
    std::snprintf(line, sizeof line,
                  "Error occured on Stage %s: (error text lost: out of memory)\n", position);
    platform::Print(line);
  }
}

// Runs `count` actions at once on tasks[0..count) and takes their results.
// Nothing here throws: between the first thread start and the last join
// nothing may leave the runner.
void RunTasks(Task* tasks, size_t count, ActionResultChan channel, const char* position,
              const pthread_attr_t* attr) noexcept {
  std::atomic<Task*> ended{nullptr};
  platform::SlotReserve reserve;
  size_t started = 0;
  size_t received = 0;
  size_t joined = 0;
  auto receive = [&] {
    platform::Error result = channel->Receive();
    ++received;
    ReportResult(position, result);
  };
  auto try_receive = [&] {
    platform::Error result;
    if (!channel->TryReceive(&result)) return false;
    ++received;
    ReportResult(position, result);
    return true;
  };
  // Joins every thread whose action is done, giving its stack back.
  auto reap = [&] {
    size_t now = 0;
    for (Task* t = ended.exchange(nullptr, std::memory_order_acquire); t != nullptr;) {
      Task* next = t->next_ended;
      pthread_join(t->thread, nullptr);
      t->joined = true;
      ++now;
      t = next;
    }
    joined += now;
    return now;
  };
  // Meanwhile takes results and gives ended threads back.
  auto pause = [&](int64_t nanos) {
    if (!try_receive() && reap() == 0) platform::SleepNanos(nanos);
  };
  // Once a spawn of this stage had to wait, threads start one by one.
  const uint64_t waits_before = platform::SlotWaitsSoFar();
  bool limited = false;
  while (started < count) {
    limited = limited || platform::SlotWaitsSoFar() != waits_before;
    // A new thread would take the slot that a waiting spawn needs.
    if (platform::SlotWanted()) {
      pause(1000000);
      continue;
    }
    Task& task = tasks[started];
    task.ended = &ended;
    task.channel = channel;
    platform::ActionThreadStarted();
    // With none running there is nothing to keep room for.
    const bool alone = started == joined;
    const uint64_t before = platform::SlotEvents();
    if ((alone || platform::MemoryHeadroom()) &&
        pthread_create(&task.thread, attr, RunTask, &task) == 0) {
      ++started;
      // Until the new thread has started its child, waits for a slot or is
      // done, it may yet need a slot the next thread would take.
      if (limited) {
        for (int i = 0; i < 200 && platform::SlotEvents() == before; ++i) pause(100000);
      }
      continue;
    }
    platform::ActionThreadDone();
    // Refused, or no room left for what the running ones allocate (a tasks,
    // memory or map limit): give back what has ended, or take a result so
    // that its sender can end, and try again. Every action
    // still runs; nothing aborts.
    if (reap() > 0) continue;
    if (received < started) {
      receive();
    } else {
      platform::SleepNanos(1000000);
    }
  }
  while (received < count) receive();
  for (size_t i = 0; i < count; ++i) {
    if (!tasks[i].joined) pthread_join(tasks[i].thread, nullptr);
  }
}

}  // namespace

void StagedActions::executeInternal(void (Action::*operation)()) {
  platform::LimitAllocatorArenas();
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kActionStackSize);
  for (size_t p = 0; p < Stages.size(); ++p) {
    if (static_cast<int64_t>(p) < StageCount) continue;
    // Built without allocation: running short of memory must not lose a stage.
    char position[24];
    std::snprintf(position, sizeof position, "%zu", p + 1);
    char line[48];
    std::snprintf(line, sizeof line, "Execute Stage %s\n", position);
    platform::Print(line);
    std::vector<std::unique_ptr<Action>>& stage = Stages[p].Actions;
    std::unique_ptr<Task[]> tasks(new (std::nothrow) Task[stage.size()]);
    if (tasks != nullptr) {
      for (size_t i = 0; i < stage.size(); ++i) {
        tasks[i].action = stage[i].get();
        tasks[i].operation = operation;
      }
      RunTasks(tasks.get(), stage.size(), ActionChan.get(), position, &attr);
    } else {
      // No memory for the stage's tasks: its actions run one after another.
      for (const auto& action : stage) {
        Task one;
        one.action = action.get();
        one.operation = operation;
        RunTasks(&one, 1, ActionChan.get(), position, &attr);
      }
    }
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
