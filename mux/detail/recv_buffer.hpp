// A stream's receive buffer: the payload of each frame goes into a chunk of its own, sized to
// the frame, so that a reader falling behind never makes buffered bytes move. Chunks come from
// the session's pool and go back as soon as they are drained; an idle stream holds none.
// Strand-only.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "mux/detail/buffer_pool.hpp"

namespace tw::mux::detail {

class RecvBuffer {
 public:
  // Beyond this many chunks, everything buffered is merged into one (tiny frames only).
  static constexpr int kMaxChunks = 8;

  std::size_t size() const { return size_; }
  bool pinned() const { return pinned_; }

  // Room for n contiguous bytes after the buffered ones. The room stays valid, and is never
  // given back to the pool, until unpin(), even if a reader drains the buffer meanwhile.
  char* prepare(BufferPool& pool, std::size_t n) {
    if (count_ > 0) {
      Chunk& last = chunks_[count_ - 1];
      if (last.buf.capacity() - last.tail >= n) return pin(last);
      if (last.head == last.tail) {
        pool.release(std::move(last.buf));
        --count_;
      }
    }
    if (count_ == kMaxChunks && first_ > 0) shift_down();
    if (count_ == kMaxChunks) {
      merge(pool, n);
    } else {
      chunks_[count_++] = Chunk{pool.acquire(n), 0, 0};
    }
    return pin(chunks_[count_ - 1]);
  }

  // k bytes of the prepared room now hold data.
  void commit(std::size_t k) {
    chunks_[count_ - 1].tail += static_cast<std::uint32_t>(k);
    size_ += k;
  }

  void unpin(BufferPool& pool) {
    pinned_ = false;
    if (size_ == 0) clear(pool);
  }

  // Copies up to n bytes out, oldest first, and gives drained chunks back.
  std::size_t consume(BufferPool& pool, char* out, std::size_t n) {
    std::size_t copied = 0;
    while (copied < n && size_ > 0) {
      Chunk& c = chunks_[first_];
      const std::size_t k = std::min<std::size_t>(n - copied, c.tail - c.head);
      std::memcpy(out + copied, c.buf.data() + c.head, k);
      c.head += static_cast<std::uint32_t>(k);
      copied += k;
      size_ -= k;
      if (c.head == c.tail && !(pinned_ && first_ == count_ - 1)) drop_first(pool);
    }
    if (size_ == 0 && !pinned_) clear(pool);
    return copied;
  }

  void clear(BufferPool& pool) {
    for (int i = first_; i < count_; ++i) pool.release(std::move(chunks_[i].buf));
    first_ = count_ = 0;
    size_ = 0;
  }

 private:
  struct Chunk {
    Buf buf;
    std::uint32_t head = 0;
    std::uint32_t tail = 0;
  };

  char* pin(Chunk& c) {
    pinned_ = true;
    return c.buf.data() + c.tail;
  }

  void drop_first(BufferPool& pool) {
    pool.release(std::move(chunks_[first_].buf));
    ++first_;
    if (first_ == count_) first_ = count_ = 0;
  }

  // Moving a chunk moves only its handle: pinned room stays where it is.
  void shift_down() {
    for (int i = first_; i < count_; ++i) chunks_[i - first_] = std::move(chunks_[i]);
    count_ -= first_;
    first_ = 0;
  }

  // Makes the buffered bytes one chunk with room for n more.
  void merge(BufferPool& pool, std::size_t n) {
    Buf whole = pool.acquire(size_ + n);
    std::size_t off = 0;
    for (int i = first_; i < count_; ++i) {
      Chunk& c = chunks_[i];
      std::memcpy(whole.data() + off, c.buf.data() + c.head, c.tail - c.head);
      off += c.tail - c.head;
      pool.release(std::move(c.buf));
    }
    chunks_[0] = Chunk{std::move(whole), 0, static_cast<std::uint32_t>(off)};
    first_ = 0;
    count_ = 1;
  }

  // Live chunks are [first_, count_).
  std::array<Chunk, kMaxChunks> chunks_;
  std::uint8_t first_ = 0;
  std::uint8_t count_ = 0;
  bool pinned_ = false;
  std::size_t size_ = 0;
};

}  // namespace tw::mux::detail
