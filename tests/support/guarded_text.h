// Bytes placed against an inaccessible page, so that reading or writing
// one byte past them faults.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

namespace zul::test {

// The system's half (guarded_pages_posix.cpp, guarded_pages_win32.cpp).
size_t page_size();
// PAGES pages of fresh memory, all readable and writable but the last, which
// faults on any access; throws when the system refuses.
char* map_guarded_pages(size_t pages);
void unmap_guarded_pages(char* base, size_t pages);

class GuardedText {
 public:
  explicit GuardedText(std::string_view bytes) : size_(bytes.size()) {
    const size_t page = page_size();
    pages_ = (size_ + page - 1) / page + 1;
    if (pages_ < 2) pages_ = 2;
    base_ = map_guarded_pages(pages_);
    data_ = base_ + (pages_ - 1) * page - size_;
    if (size_ != 0) std::memcpy(data_, bytes.data(), size_);
  }
  ~GuardedText() { unmap_guarded_pages(base_, pages_); }
  GuardedText(const GuardedText&) = delete;
  GuardedText& operator=(const GuardedText&) = delete;

  char* data() { return data_; }
  size_t size() const { return size_; }
  std::string_view bytes() const { return {data_, size_}; }

 private:
  size_t size_;
  size_t pages_ = 0;
  char* base_ = nullptr;
  char* data_ = nullptr;
};

}  // namespace zul::test
