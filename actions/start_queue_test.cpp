#include "actions/start_queue.h"

#include <errno.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace haltwatch::actions {
namespace {

constexpr int64_t kS = platform::kNanosPerSecond;
constexpr int64_t kMs = platform::kNanosPerMilli;

// Starts that are refused as scripted, and a record of what the queue did:
// "T start N", "T tell N E", "T give-up N E" (T in ms).
class ScriptedStarter : public StartQueue::Starter {
 public:
  std::map<size_t, std::deque<int>> refusals;  // then it starts
  std::map<size_t, int> always;                // refused with this for ever
  std::vector<std::string> events;
  int64_t now = 0;
  size_t running = 0;

  StartQueue::Try TryStart(size_t slot, int* refused) noexcept override {
    if (auto a = always.find(slot); a != always.end()) {
      *refused = a->second;
      return StartQueue::Try::kRefused;
    }
    std::deque<int>& r = refusals[slot];
    if (!r.empty()) {
      *refused = r.front();
      r.pop_front();
      return StartQueue::Try::kRefused;
    }
    Record("start " + std::to_string(slot));
    ++running;
    return StartQueue::Try::kStarted;
  }
  void GiveUp(size_t slot, int refused) noexcept override {
    Record("give-up " + std::to_string(slot) + " " + std::to_string(refused));
  }
  void TellWaiting(size_t slot, int refused) noexcept override {
    Record("tell " + std::to_string(slot) + " " + std::to_string(refused));
  }

 private:
  void Record(const std::string& what) { events.push_back(std::to_string(now / kMs) + " " + what); }
};

struct Start {
  size_t slot;
  bool keep_trying = false;
};

// Begins `starts` at time 0 and serves the queue as the stage loop does,
// jumping to each deadline, until it is empty or `until` has passed.
// `holding` programs hold descriptors throughout.
std::vector<std::string> Drive(ScriptedStarter& starter, const std::vector<Start>& starts,
                               int64_t until, size_t holding = 0, bool draining = false) {
  StartQueue queue(starter);
  queue.Reserve(starts.size());
  queue.Open(0);
  const StartQueue::Holders holders{holding, draining};
  for (const Start& s : starts) queue.Begin(s.slot, s.keep_trying, 0, holders);
  while (!queue.empty() && starter.now <= until) {
    queue.Serve(starter.now, holders);
    if (queue.empty()) break;
    const int64_t next = queue.Deadline(holders);
    if (next == platform::kNever) break;
    starter.now = std::max(starter.now + 1, next);
  }
  return starter.events;
}

using Events = std::vector<std::string>;

TEST(StartQueue, RetriesTellsAndGivesUpInFakeTime) {
  const std::string again = std::to_string(EAGAIN);
  struct Case {
    const char* name;
    std::vector<Start> starts;
    std::map<size_t, std::deque<int>> refusals;
    std::map<size_t, int> always;
    size_t holding;
    bool draining;
    Events want;
  } cases[] = {
      {"a passing shortage: backoff from 10 ms, doubling",
       {{0}},
       {{0, {EAGAIN, EAGAIN, EAGAIN}}},
       {},
       0,
       false,
       {"70 start 0"}},
      {"a shortage that never passes: told at 10 s, given up at 60 s",
       {{0}},
       {},
       {{0, EAGAIN}},
       0,
       false,
       {"10000 tell 0 " + again, "60000 give-up 0 " + again}},
      {"too many open files with nothing to free one: given up at once",
       {{0}},
       {},
       {{0, EMFILE}},
       0,
       false,
       {"0 give-up 0 " + std::to_string(EMFILE)}},
      {"too many open files with only a drained pipe: the minute's rule",
       {{0}},
       {},
       {{0, EMFILE}},
       0,
       true,
       {"10000 tell 0 " + std::to_string(EMFILE), "60000 give-up 0 " + std::to_string(EMFILE)}},
      {"a start behind a refused one waits untried, then gets its own try",
       {{0}, {1}},
       {{1, {ENOMEM}}},
       {{0, EAGAIN}},
       0,
       false,
       // 1 is never told of 0's refusal; its first try is the next probe
       // after 0 is given up, and the stage has then started nothing for a
       // minute.
       {"10000 tell 0 " + again, "60000 give-up 0 " + again,
        "60270 give-up 1 " + std::to_string(ENOMEM)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedStarter starter;
    starter.refusals = c.refusals;
    starter.always = c.always;
    EXPECT_EQ(Drive(starter, c.starts, 1000 * kS, c.holding, c.draining), c.want);
  }
}

// A start that keeps trying (the Shutdown) is told of at 10 s and then every
// minute, and never given up.
TEST(StartQueue, AStartThatKeepsTryingIsNeverGivenUp) {
  const std::string again = std::to_string(EAGAIN);
  ScriptedStarter starter;
  starter.always[0] = EAGAIN;
  const Events events = Drive(starter, {{0, true}}, 200 * kS);
  EXPECT_EQ(events, (Events{"10000 tell 0 " + again, "70000 tell 0 " + again,
                            "130000 tell 0 " + again, "190000 tell 0 " + again}));
}

// A freed slot goes to the first that waits, one start per slot.
TEST(StartQueue, FreedSlotsGoInListOrderOnePerSlot) {
  ScriptedStarter starter;
  starter.always[0] = EMFILE;  // held by a program of the stage
  StartQueue queue(starter);
  queue.Reserve(3);
  queue.Open(0);
  const StartQueue::Holders holding{1, false};
  queue.Begin(0, false, 0, holding);
  queue.Begin(1, false, 0, holding);
  queue.Begin(2, false, 0, holding);
  // No retry by time alone: EMFILE waits for our own ends; only its news is due.
  EXPECT_EQ(queue.Deadline(holding), 10 * kS);
  starter.always.erase(0);
  queue.Freed(1);
  EXPECT_TRUE(queue.HasFreed());
  queue.Serve(5 * kMs, holding);
  EXPECT_EQ(starter.events, (Events{"0 start 0"}));
  EXPECT_FALSE(queue.HasFreed());
  queue.Freed(2);
  starter.now = 6 * kMs;
  queue.Serve(6 * kMs, holding);
  EXPECT_EQ(starter.events, (Events{"0 start 0", "6 start 1", "6 start 2"}));
  EXPECT_TRUE(queue.empty());
}

// Too many open files waits while a program of the stage holds descriptors,
// also one started a moment before in the same pass, and is given up once
// the last holder is gone: nothing of ours can free one then, and nothing
// else would wake the loop.
TEST(StartQueue, TooManyOpenFilesWatchesTheHoldersAsTheyAre) {
  const std::string emfile = std::to_string(EMFILE);
  {
    SCOPED_TRACE("a start of the same pass holds descriptors");
    ScriptedStarter starter;
    starter.refusals[0] = {EAGAIN};
    starter.refusals[1] = {EMFILE};
    StartQueue queue(starter);
    queue.Reserve(2);
    queue.Open(0);
    queue.Begin(0, false, 0, {0, false});
    queue.Begin(1, false, 0, {0, false});
    starter.now = 10 * kMs;
    queue.Serve(starter.now, {0, false});
    EXPECT_EQ(starter.events, (Events{"10 start 0"}));
    ASSERT_FALSE(queue.empty());
    // 0 ends: its slot goes to 1.
    queue.Freed(1);
    starter.now = 20 * kMs;
    queue.Serve(starter.now, {1, false});
    EXPECT_EQ(starter.events, (Events{"10 start 0", "20 start 1"}));
    EXPECT_TRUE(queue.empty());
  }
  {
    SCOPED_TRACE("the last holder gone");
    ScriptedStarter starter;
    starter.always[0] = EMFILE;
    StartQueue queue(starter);
    queue.Reserve(1);
    queue.Open(0);
    queue.Begin(0, false, 0, {1, false});
    EXPECT_EQ(queue.Deadline({1, false}), 10 * kS);
    // The holder was reaped (a try for its slot), then completed.
    queue.Freed(1);
    starter.now = 5 * kMs;
    queue.Serve(starter.now, {1, false});
    EXPECT_TRUE(starter.events.empty());
    EXPECT_LE(queue.Deadline({0, false}), starter.now);
    queue.Serve(starter.now, {0, false});
    EXPECT_EQ(starter.events, (Events{"5 give-up 0 " + emfile}));
    EXPECT_TRUE(queue.empty());
  }
}

}  // namespace
}  // namespace haltwatch::actions
