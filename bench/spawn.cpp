// Runs one program and reports how long it took and its peak resident memory:
//   bench_spawn REPORT PROGRAM [ARG...]
// writes "STATUS MAXRSS_KIB ELAPSED_NS" to the file REPORT. The program
// inherits descriptors 0, 1 and 2. A process's peak memory counts what its
// address space held before exec, so the program must start from a small
// process like this one, not from the driver.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: bench_spawn REPORT PROGRAM [ARG...]\n", stderr);
    return 2;
  }
  timespec start, end;
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  pid_t pid;
  int err = ::posix_spawn(&pid, argv[2], nullptr, nullptr, argv + 2, environ);
  if (err != 0) {
    errno = err;
    std::perror(argv[2]);
    return 2;
  }
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  ::clock_gettime(CLOCK_MONOTONIC, &end);
  const long long elapsed =
      (end.tv_sec - start.tv_sec) * 1000000000LL + (end.tv_nsec - start.tv_nsec);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::FILE* report = std::fopen(argv[1], "w");
  if (report == nullptr) {
    std::perror(argv[1]);
    return 2;
  }
  std::fprintf(report, "%d %ld %lld\n", code, usage.ru_maxrss, elapsed);
  return std::fclose(report) == 0 ? 0 : 2;
}
