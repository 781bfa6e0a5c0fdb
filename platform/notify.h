// Telling the service manager how the switch stands: the notify protocol of
// systemd, one datagram per change of state ("READY=1", "STATUS=...") to the
// unix socket that NOTIFY_SOCKET names. Nothing here ever waits (a busy
// service manager must not hold a stage) and nothing fails the switch: a
// datagram that cannot go is dropped. Without NOTIFY_SOCKET every call does
// nothing. Main thread only.
#ifndef HALTWATCH_PLATFORM_NOTIFY_H_
#define HALTWATCH_PLATFORM_NOTIFY_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace haltwatch::platform {

// Reads NOTIFY_SOCKET and takes it out of the environment, so that no child
// inherits it; call once at start, before any child is started.
void StartNotifying();

// Whether a service manager listens: callers build their texts only then.
bool Notifying();

// Sends READY=1.
void NotifyReady();

// Sends STATUS=`status`, a line end in it cut short.
void NotifyStatus(std::string_view status);

// The entry now armed or firing, for the statuses: its 1-based place, the
// number of entries, and its name (may be empty).
void SetNotifyEntry(size_t number, size_t count, std::string name);
size_t NotifyEntryNumber();
// "(entry 1 of 2, "usb cord")", or "(entry 1 of 2)" without `with_name` or
// without a name.
std::string NotifyEntryLabel(bool with_name);

}  // namespace haltwatch::platform

#endif  // HALTWATCH_PLATFORM_NOTIFY_H_
