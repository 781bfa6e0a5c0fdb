#include "platform/output.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace haltwatch::platform {
namespace {

// Standard output swapped for a pipe that nobody reads until `Release`.
class StalledPipe {
 public:
  StalledPipe() {
    saved_ = ::dup(STDOUT_FILENO);
    EXPECT_EQ(::pipe2(ends_, O_CLOEXEC), 0);
    ::dup2(ends_[1], STDOUT_FILENO);
    ::close(ends_[1]);
    PrepareStandardStreams();
  }
  // Reads everything while the queue is flushed, then puts standard output back.
  std::string Release() {
    std::string got;
    std::thread reader([&] {
      char buf[1 << 16];
      for (ssize_t n; (n = ::read(ends_[0], buf, sizeof buf)) > 0;) got.append(buf, n);
    });
    FlushOutput(2'000'000'000);
    // Our end and the module's own description of it closed: the reader
    // sees the end of the pipe.
    ::dup2(saved_, STDOUT_FILENO);
    PrepareStandardStreams();
    reader.join();
    ::close(ends_[0]);
    ::close(saved_);
    return got;
  }

 private:
  int ends_[2] = {-1, -1};
  int saved_ = -1;
};

// The queue is bounded: past the bound the oldest messages not yet begun are
// dropped whole, and the next one says how many went; a message begun is
// finished.
TEST(Output, AFullQueueDropsWholeMessagesOldestFirstAndSaysSo) {
  const size_t size = kOutputQueueBytes / 3;
  const std::string a(size, 'a'), b(size, 'b'), c(size, 'c'), d(size, 'd');
  StalledPipe pipe;
  PrintLine(a);  // begun: the pipe took its first bytes
  PrintLine(b);
  PrintLine(c);
  PrintLine(d);  // b and c must go for it
  const std::string got = pipe.Release();
  const std::string want =
      a + "\n" + "2 messages left out: standard output did not take them\n" + d + "\n";
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << got.substr(0, 100);
}

}  // namespace
}  // namespace haltwatch::platform
