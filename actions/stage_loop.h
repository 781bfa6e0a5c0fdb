// The loop that runs one stage: every action of the stage is begun at once,
// in list order, and one wait (a poll on the stage's children, their output
// pipes, standard output while output is queued, and the nearest deadline)
// then serves them all until each is done, on the calling thread.
//
// The invariant: every action is in exactly one state, pending (its program
// was refused a start and waits for another try), running (it waits for a
// deadline or for its program), or done (its one result recorded; nothing of
// it is left in the loop). A task slot or a descriptor counts as free only
// once the kernel said so: a child when it was reaped, a pipe when it was
// closed. No timer decides correctness; deadlines only end waits that the
// actions asked for.
//
// Refused starts: EMFILE (only our own descriptors can cure it) stays
// pending while another program of the stage holds descriptors, is retried
// when one ends, and is the action's error once none is left; pipes that
// descendants still hold (platform/drain.h) free theirs when the descendant
// ends, so with only those left it is retried as they close, under the rule
// for the others. EAGAIN, ENFILE and ENOMEM (others can cure them) are
// retried when one of the stage's children ends and otherwise with a backoff
// of at most 1 s; they become the action's error once the stage has gone 60 s
// without starting anything while the action was refused. After 10 s of
// refusals an action says so once: "Still waiting to start PROGRAM: REASON".
// An action whose step keeps trying (the Shutdown) is never given up for a
// shortage that others can cure, and says it again every minute. Pending
// starts are tried in list order, so that a freed slot goes to the first that
// waits.
#ifndef HALTWATCH_ACTIONS_STAGE_LOOP_H_
#define HALTWATCH_ACTIONS_STAGE_LOOP_H_

#include <memory>
#include <vector>

#include "actions/actions.h"
#include "platform/clock.h"
#include "platform/process.h"

namespace haltwatch::actions {

inline constexpr int64_t kGiveUpNanos = 60 * platform::kNanosPerSecond;
inline constexpr int64_t kTellWaitingNanos = 10 * platform::kNanosPerSecond;
inline constexpr int64_t kRetellWaitingNanos = 60 * platform::kNanosPerSecond;
inline constexpr int64_t kMaxBackoffNanos = platform::kNanosPerSecond;

// Runs the stage's actions in the form `test_run` selects and returns when
// each is done. `position` is the stage's 1-based place for the error lines
// ("Error occured on Stage N: ..."), printed as each action finishes. Never
// throws: an exception inside an action is that action's error. When `sink`
// is not null, it is told of each failure with the action's entry in
// `positions` (one per action).
Outcome RunStage(const std::vector<std::unique_ptr<Action>>& actions, bool test_run,
                 size_t position, platform::Spawner& spawner, platform::Clock& clock,
                 const std::vector<size_t>* positions = nullptr,
                 FailureSink* sink = nullptr) noexcept;

}  // namespace haltwatch::actions

#endif  // HALTWATCH_ACTIONS_STAGE_LOOP_H_
