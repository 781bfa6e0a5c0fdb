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
// The loop's room (its slots, lists and poll entries) is reserved before any
// action begins. Where there is no memory for a whole stage at once, its
// actions run one after another, each in a loop of its own, so that none is
// lost; one whose own loop cannot be had is counted failed with "Error
// occured on Stage N: (error text lost: out of memory)".
//
// Refused starts wait in the stage's start queue, whose rules
// (actions/start_queue.h) say when each is tried again, told of and given
// up.
#ifndef HALTWATCH_ACTIONS_STAGE_LOOP_H_
#define HALTWATCH_ACTIONS_STAGE_LOOP_H_

#include <memory>
#include <vector>

#include "actions/actions.h"
#include "platform/env.h"

namespace haltwatch::actions {

// Runs the stage's actions in the form `test_run` selects and returns when
// each is done. `position` is the stage's 1-based place for the error lines
// ("Error occured on Stage N: ..."), printed as each action finishes. Never
// throws: an exception inside an action is that action's error. Children
// start, time passes and "Still waiting" statuses go through `env`. When `sink`
// is not null, it is told of each failure with the action's entry in
// `positions` (one per action).
Outcome RunStage(const std::vector<std::unique_ptr<Action>>& actions, bool test_run,
                 size_t position, const platform::Env& env,
                 const std::vector<size_t>* positions = nullptr,
                 FailureSink* sink = nullptr) noexcept;

}  // namespace haltwatch::actions

#endif  // HALTWATCH_ACTIONS_STAGE_LOOP_H_
