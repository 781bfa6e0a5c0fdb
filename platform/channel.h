// Channel<T> is an unbuffered rendezvous: Send returns only once a receiver
// has taken the value. Many senders may wait at once; they are served one at a
// time through a single slot.
#ifndef HALTWATCH_PLATFORM_CHANNEL_H_
#define HALTWATCH_PLATFORM_CHANNEL_H_

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

namespace haltwatch::platform {

template <typename T>
class Channel {
 public:
  Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  void Send(T value) {
    std::unique_lock<std::mutex> lock(mu_);
    // Separate condition variables with notify_one: waking every sender on
    // each hand-over is ruinous with thousands of them.
    slot_free_.wait(lock, [this] { return !slot_.has_value() && !handing_over_; });
    slot_ = std::move(value);
    handing_over_ = true;
    value_ready_.notify_one();
    taken_.wait(lock, [this] { return !slot_.has_value(); });
    handing_over_ = false;
    slot_free_.notify_one();
  }

  T Receive() {
    std::unique_lock<std::mutex> lock(mu_);
    value_ready_.wait(lock, [this] { return slot_.has_value(); });
    T value = std::move(*slot_);
    slot_.reset();
    taken_.notify_one();
    return value;
  }

 private:
  std::mutex mu_;
  std::condition_variable slot_free_;
  std::condition_variable value_ready_;
  std::condition_variable taken_;
  std::optional<T> slot_;
  // True from the moment a sender fills the slot until it has seen its value
  // taken, so that no other sender slips into the slot meanwhile.
  bool handing_over_ = false;
};

}  // namespace haltwatch::platform

#endif  // HALTWATCH_PLATFORM_CHANNEL_H_
