// Telling the service manager how the switch stands: the notify protocol of
// systemd, one datagram per change of state ("READY=1", "STATUS=...") to the
// unix socket that NOTIFY_SOCKET names. Nothing here ever waits (a busy
// service manager must not hold a stage) and nothing fails the switch: a
// datagram that cannot go is dropped. Main thread only.
#ifndef HALTWATCH_PLATFORM_NOTIFY_H_
#define HALTWATCH_PLATFORM_NOTIFY_H_

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace haltwatch::platform {

// One service manager's socket, or none: a Notifier that was never started
// (or found no NOTIFY_SOCKET) says nothing and costs nothing.
class Notifier {
 public:
  Notifier() = default;
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Reads NOTIFY_SOCKET and takes it out of the environment, so that no
  // child inherits it; call once at start, before any child is started.
  void Start();

  // Whether a service manager listens: callers build their texts only then.
  bool Notifying() const { return fd_ >= 0; }

  // Sends READY=1.
  void Ready();

  // Sends STATUS=`status`, a line end in it cut short.
  void Status(std::string_view status);

  // The entry now armed or firing, for the statuses: its 1-based place, the
  // number of entries, and its name (may be empty).
  void SetEntry(size_t number, size_t count, std::string name);
  size_t EntryNumber() const { return entry_; }
  // "(entry 1 of 2, "usb cord")", or "(entry 1 of 2)" without `with_name` or
  // without a name.
  std::string EntryLabel(bool with_name) const;

 private:
  void Send(std::string_view message);

  int fd_ = -1;
  sockaddr_un address_{};
  socklen_t length_ = 0;
  size_t entry_ = 0;
  size_t entries_ = 0;
  std::string name_;
};

}  // namespace haltwatch::platform

#endif  // HALTWATCH_PLATFORM_NOTIFY_H_
