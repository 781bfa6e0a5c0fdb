// Channel<T> is an unbuffered rendezvous: Send returns only once a receiver
// has taken the value. Many senders may wait at once; their values are taken
// in the order they arrived.
#ifndef HALTWATCH_PLATFORM_CHANNEL_H_
#define HALTWATCH_PLATFORM_CHANNEL_H_

#include <condition_variable>
#include <mutex>
#include <utility>

namespace haltwatch::platform {

template <typename T>
class Channel {
 public:
  Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  void Send(T value) {
    // Each waiting sender is a node on its own stack, queued behind the
    // others: senders never wait for one another, and a receiver wakes only
    // the one sender whose value it took.
    Waiter waiter(std::move(value));
    std::unique_lock<std::mutex> lock(mu_);
    if (tail_ == nullptr) {
      head_ = &waiter;
    } else {
      tail_->next = &waiter;
    }
    tail_ = &waiter;
    ready_.notify_one();
    waiter.taken_cv.wait(lock, [&waiter] { return waiter.taken; });
  }

  T Receive() {
    std::unique_lock<std::mutex> lock(mu_);
    ready_.wait(lock, [this] { return head_ != nullptr; });
    return TakeLocked();
  }

  // Takes a value only when a sender is already waiting.
  bool TryReceive(T* out) {
    std::lock_guard<std::mutex> lock(mu_);
    if (head_ == nullptr) return false;
    *out = TakeLocked();
    return true;
  }

 private:
  T TakeLocked() {
    Waiter* waiter = head_;
    head_ = waiter->next;
    if (head_ == nullptr) tail_ = nullptr;
    T value = std::move(waiter->value);
    waiter->taken = true;
    // Under the lock: once it is released the sender may return and take
    // its node with it.
    waiter->taken_cv.notify_one();
    return value;
  }

  struct Waiter {
    explicit Waiter(T v) : value(std::move(v)) {}
    T value;
    Waiter* next = nullptr;
    bool taken = false;
    std::condition_variable taken_cv;
  };

  std::mutex mu_;
  std::condition_variable ready_;
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
};

}  // namespace haltwatch::platform

#endif  // HALTWATCH_PLATFORM_CHANNEL_H_
