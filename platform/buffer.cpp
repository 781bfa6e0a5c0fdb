#include "platform/buffer.h"

#include <errno.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <utility>

namespace haltwatch::platform {
namespace {

constexpr size_t kFirstCapacity = size_t{64} << 10;
// Faulted in ahead of the writer: large enough that the calls cost nothing,
// small enough that a buffer never holds much more memory than bytes.
constexpr size_t kPopulateStep = size_t{1} << 20;

}  // namespace

ByteBuffer::~ByteBuffer() {
  if (data_ != nullptr) ::munmap(data_, capacity_);
}

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      populated_(std::exchange(other.populated_, 0)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) ::munmap(data_, capacity_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    populated_ = std::exchange(other.populated_, 0);
  }
  return *this;
}

char* ByteBuffer::Spare(size_t* room) {
  if (data_ == nullptr) {
    void* p =
        ::mmap(nullptr, kFirstCapacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    data_ = static_cast<char*>(p);
    capacity_ = kFirstCapacity;
  } else if (size_ == capacity_) {
    if (capacity_ > SIZE_MAX / 2) {
      errno = ENOMEM;
      return nullptr;
    }
    void* p = ::mremap(data_, capacity_, capacity_ * 2, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) return nullptr;
    data_ = static_cast<char*>(p);
    capacity_ *= 2;
  }
#ifdef MADV_POPULATE_WRITE
  // Keeps one step ahead of the writer faulted in. Only a speed-up: where the
  // kernel cannot, the pages fault in one by one as they are written.
  const size_t want = std::min(capacity_, size_ + kPopulateStep);
  if (populated_ < want) {
    (void)::madvise(data_ + populated_, want - populated_, MADV_POPULATE_WRITE);
    populated_ = want;
  }
#endif
  *room = capacity_ - size_;
  return data_ + size_;
}

}  // namespace haltwatch::platform
