#include "platform/notify.h"

#include <stddef.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "platform/quote.h"

namespace haltwatch::platform {
namespace {

struct Notifier {
  int fd = -1;
  sockaddr_un address{};
  socklen_t length = 0;
  size_t entry = 0;
  size_t entries = 0;
  std::string name;
};

Notifier& The() {
  static Notifier n;
  return n;
}

void Send(std::string_view message) {
  Notifier& n = The();
  if (n.fd < 0) return;
  (void)::sendto(n.fd, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&n.address), n.length);
}

}  // namespace

void StartNotifying() {
  Notifier& n = The();
  const char* value = ::getenv("NOTIFY_SOCKET");
  if (value == nullptr) return;
  const std::string path = value;
  ::unsetenv("NOTIFY_SOCKET");
  // A path, or "@" for the abstract namespace; other kinds (vsock) are not
  // spoken here.
  if (path.size() < 2 || (path[0] != '/' && path[0] != '@') ||
      path.size() >= sizeof n.address.sun_path) {
    return;
  }
  n.address.sun_family = AF_UNIX;
  std::memcpy(n.address.sun_path, path.data(), path.size());
  if (path[0] == '@') n.address.sun_path[0] = '\0';
  n.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  n.fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
}

bool Notifying() { return The().fd >= 0; }

void NotifyReady() { Send("READY=1"); }

void NotifyStatus(std::string_view status) {
  if (!Notifying()) return;
  std::string message = "STATUS=";
  message.append(status.substr(0, status.find('\n')));
  Send(message);
}

void SetNotifyEntry(size_t number, size_t count, std::string name) {
  Notifier& n = The();
  n.entry = number;
  n.entries = count;
  n.name = std::move(name);
}

size_t NotifyEntryNumber() { return The().entry; }

std::string NotifyEntryLabel(bool with_name) {
  const Notifier& n = The();
  std::string label = "(entry " + std::to_string(n.entry) + " of " + std::to_string(n.entries);
  if (with_name && !n.name.empty()) label += ", " + QuoteText(n.name);
  return label + ")";
}

}  // namespace haltwatch::platform
