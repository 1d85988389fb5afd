// Reusable byte buffers for stream receive buffers and queued payload copies, so that the
// data path does not allocate per frame once it has warmed up. Strand-only.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace tw::mux::detail {

class Buf {
 public:
  Buf() = default;
  Buf(std::unique_ptr<char[]> p, std::size_t cap) : p_(std::move(p)), cap_(cap) {}
  char* data() const { return p_.get(); }
  std::size_t capacity() const { return cap_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  friend class BufferPool;
  std::unique_ptr<char[]> p_;
  std::size_t cap_ = 0;
};

class BufferPool {
 public:
  // Sizes are powers of two from 4 KiB to 4 MiB; larger buffers are made and freed as needed.
  static constexpr int kMinShift = 12;
  static constexpr int kMaxShift = 22;

  explicit BufferPool(std::size_t limit) : limit_(limit) {}

  Buf acquire(std::size_t n) {
    const int c = size_class(n);
    if (c < 0) return Buf(std::make_unique_for_overwrite<char[]>(n), n);
    auto& list = free_[c];
    const std::size_t cap = std::size_t{1} << (c + kMinShift);
    if (!list.empty()) {
      Buf b(std::move(list.back()), cap);
      list.pop_back();
      pooled_ -= cap;
      return b;
    }
    return Buf(std::make_unique_for_overwrite<char[]>(cap), cap);
  }

  void release(Buf&& b) {
    if (!b) return;
    Buf gone = std::move(b);
    const int c = size_class(gone.cap_);
    if (c < 0 || (std::size_t{1} << (c + kMinShift)) != gone.cap_) return;
    if (pooled_ + gone.cap_ > limit_) return;
    auto& list = free_[c];
    if (list.size() == list.capacity() && list.capacity() >= 64) return;
    list.push_back(std::move(gone.p_));
    pooled_ += gone.cap_;
  }

  std::size_t pooled_bytes() const { return pooled_; }

 private:
  static int size_class(std::size_t n) {
    if (n > (std::size_t{1} << kMaxShift)) return -1;
    const int shift = n <= (std::size_t{1} << kMinShift) ? kMinShift : std::bit_width(n - 1);
    return shift - kMinShift;
  }

  std::array<std::vector<std::unique_ptr<char[]>>, kMaxShift - kMinShift + 1> free_;
  std::size_t pooled_ = 0;
  std::size_t limit_;
};

}  // namespace tw::mux::detail
