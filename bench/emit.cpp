// Writes COUNT bytes of text lines to standard output in large writes, so
// that the producer costs next to nothing in the output capture benchmark.
#include <errno.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  char* end = nullptr;
  const unsigned long long count = argc == 2 ? std::strtoull(argv[1], &end, 10) : 0;
  if (argc != 2 || end == argv[1] || *end != '\0') {
    static const char kUsage[] = "usage: bench_emit COUNT\n";
    (void)!::write(2, kUsage, sizeof kUsage - 1);
    return 2;
  }
  std::string block;
  static const char kLine[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-\n";
  while (block.size() < (1u << 20)) block += kLine;
  unsigned long long left = count;
  while (left > 0) {
    size_t chunk = left < block.size() ? static_cast<size_t>(left) : block.size();
    ssize_t n = ::write(1, block.data() + (block.size() - chunk), chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    left -= static_cast<unsigned long long>(n);
  }
  return 0;
}
