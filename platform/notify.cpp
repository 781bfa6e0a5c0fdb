/*
 * Start fills address_ and opens fd_, which doubles as the on switch: while it is -1, Send returns
 * at once. Ready and Status both go out through Send, which names the address each time as the
 * socket is never connected. SetEntry and EntryLabel only store and format text.
 */
#include "platform/notify.h"

#include <stddef.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>

#include "platform/quote.h"

namespace haltwatch::platform {

Notifier::~Notifier() {
  if (fd_ >= 0) ::close(fd_);
}

void Notifier::Send(std::string_view message) {
  if (fd_ < 0) return;
  (void)::sendto(fd_, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&address_), length_);
}

void Notifier::Start() {
  const char* value = ::getenv("NOTIFY_SOCKET");
  if (value == nullptr) return;
  // Copied first, because unsetenv may invalidate the pointer getenv returned.
  const std::string path = value;
  ::unsetenv("NOTIFY_SOCKET");
  // A path, or "@" for the abstract namespace; other kinds (vsock) are not
  // spoken here.
  if (path.size() < 2 || (path[0] != '/' && path[0] != '@') ||
      path.size() >= sizeof address_.sun_path) {
    return;
  }
  address_.sun_family = AF_UNIX;
  std::memcpy(address_.sun_path, path.data(), path.size());
  if (path[0] == '@') address_.sun_path[0] = '\0';
  // The length counts no terminating zero, which would become part of an abstract name: "@ab"
  // gives the offset plus 3.
  length_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
}

void Notifier::Ready() { Send("READY=1"); }

void Notifier::Status(std::string_view status) {
  if (!Notifying()) return;
  std::string message = "STATUS=";
  // Without a line end, find returns npos and substr keeps everything.
  message.append(status.substr(0, status.find('\n')));
  Send(message);
}

void Notifier::SetEntry(size_t number, size_t count, std::string name) {
  entry_ = number;
  entries_ = count;
  name_ = std::move(name);
}

std::string Notifier::EntryLabel(bool with_name) const {
  std::string label = "(entry " + std::to_string(entry_) + " of " + std::to_string(entries_);
  if (with_name && !name_.empty()) label += ", " + QuoteText(name_);
  return label + ")";
}

}  // namespace haltwatch::platform
