// The decoding reference: reads FILE whole (open/read, as haltwatch does) and
// runs RapidJSON's SAX reader over it with a handler that does nothing.
// Exits 1 when the text is not valid JSON, so that a broken input cannot pass
// for a fast one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: bench_rapidjson_sax FILE\n", stderr);
    return 2;
  }
  int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror(argv[1]);
    return 2;
  }
  struct stat st;
  std::string text;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) text.reserve(static_cast<size_t>(st.st_size));
  char buf[1 << 16];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(fd);

  rapidjson::BaseReaderHandler<> handler;  // every event: return true
  rapidjson::Reader reader;
  rapidjson::StringStream in(text.c_str());
  rapidjson::ParseResult ok = reader.Parse(in, handler);
  if (!ok) {
    std::fprintf(stderr, "%s at offset %zu\n", rapidjson::GetParseError_En(ok.Code()), ok.Offset());
    return 1;
  }
  return 0;
}
