// A growable block of bytes for output of any size, such as everything a
// child wrote. It lives in an anonymous mapping of its own, so growing never
// copies (the kernel moves the pages), and the next part to be written is
// faulted in ahead with one call instead of one page fault per page.
#ifndef HALTWATCH_PLATFORM_BUFFER_H_
#define HALTWATCH_PLATFORM_BUFFER_H_

#include <cstddef>
#include <string_view>

namespace haltwatch::platform {

class ByteBuffer {
 public:
  ByteBuffer() = default;
  ~ByteBuffer();
  ByteBuffer(ByteBuffer&& other) noexcept;
  ByteBuffer& operator=(ByteBuffer&& other) noexcept;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  // Makes room after the bytes held and returns it; *room is its size (at
  // least 1). Returns nullptr with errno set when memory runs out.
  char* Spare(size_t* room);
  // Counts `n` bytes just written into the room Spare gave.
  void Commit(size_t n) { size_ += n; }

  std::string_view view() const { return {data_, size_}; }
  size_t size() const { return size_; }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  size_t populated_ = 0;  // bytes from the start already faulted in
};

}  // namespace haltwatch::platform

#endif  // HALTWATCH_PLATFORM_BUFFER_H_
