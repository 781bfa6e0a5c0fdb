// A fresh folder under /tmp for one unit test, removed with what it holds.
#ifndef HALTWATCH_TESTS_SUPPORT_SCRATCH_DIR_H_
#define HALTWATCH_TESTS_SUPPORT_SCRATCH_DIR_H_

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace haltwatch::test_support {

class ScratchDir {
 public:
  ScratchDir() {
    // mkdtemp writes the name over the X's, so this is a writable array; path_ copies it.
    char tmpl[] = "/tmp/haltwatch-process-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  // A copy's destructor would remove the folder while the other still uses it.
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string Write(const std::string& name, const std::string& content, mode_t mode) const {
    std::string p = path_ + "/" + name;
    // A name such as "bin/tool" needs bin made first.
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    // The temporary stream closes at the semicolon, so the content is out before chmod, whose mode
    // the umask does not cut.
    std::ofstream(p, std::ios::binary) << content;
    ::chmod(p.c_str(), mode);
    return p;
  }
  std::string Mkdir(const std::string& name) const {
    std::string p = path_ + "/" + name;
    std::filesystem::create_directories(p);
    return p;
  }

 private:
  std::string path_;
};

}  // namespace haltwatch::test_support

#endif  // HALTWATCH_TESTS_SUPPORT_SCRATCH_DIR_H_
