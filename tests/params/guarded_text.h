// Bytes placed against an inaccessible page, so that reading or writing
// one byte past them faults.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace zul::test {

class GuardedText {
 public:
  explicit GuardedText(std::string_view bytes) : size_(bytes.size()) {
    page_ = size_t(::sysconf(_SC_PAGESIZE));
    // Rounds the text up to whole pages and adds the guard page: with 4096-byte pages, 5000 bytes
    // take 2 + 1 pages.
    pages_ = (size_ + page_ - 1) / page_ + 1;
    // An empty text rounds to no data page at all; this keeps one writable page before the guard.
    if (pages_ < 2) pages_ = 2;
    void* map = ::mmap(nullptr, pages_ * page_, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) throw std::runtime_error("mmap");
    base_ = static_cast<char*>(map);
    char* guard = base_ + (pages_ - 1) * page_;
    if (::mprotect(guard, page_, PROT_NONE) != 0) throw std::runtime_error("mprotect");
    // The end of the text is aligned to the page boundary, not its start, so data_[size_] is the
    // first byte that faults.
    data_ = guard - size_;
    if (size_ != 0) std::memcpy(data_, bytes.data(), size_);
  }
  ~GuardedText() { ::munmap(base_, pages_ * page_); }
  GuardedText(const GuardedText&) = delete;
  GuardedText& operator=(const GuardedText&) = delete;

  char* data() { return data_; }
  size_t size() const { return size_; }
  std::string_view bytes() const { return {data_, size_}; }

 private:
  size_t size_;
  size_t page_ = 0;
  size_t pages_ = 0;
  char* base_ = nullptr;
  char* data_ = nullptr;
};

}  // namespace zul::test
