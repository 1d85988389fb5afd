// Payload buffers for the pumps of one tunnel. A pump takes one only while bytes move and
// gives it back before it waits again, so an idle stream holds none. The pool keeps a few for
// the next burst and frees those that no pump needed for a whole trim period, so that memory
// goes back to the system once the tunnel quietens. Strand-only: the tunnel's pumps share it
// without locks. A lease keeps the pool alive, so a pump frame torn down with its io_context
// can still give its buffer back.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "tunnel/settings.hpp"

namespace tw::tunnel {

class PumpBuffers : public std::enable_shared_from_this<PumpBuffers> {
 public:
  // Big enough for any datagram.
  static constexpr std::size_t kSize = kPumpBuffer;
  // Idle buffers kept at most; more are freed as they come back. A batch of records from the
  // relay wakes a pump per stream it carries, so a tunnel busy with many small conversations
  // lends dozens at once; keeping fewer made every batch allocate and free 64 KiB blocks.
  // Idle ones go at the next trims either way.
  static constexpr std::size_t kKeep = 64;

  class Lease {
   public:
    Lease(Lease&& o) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (p_) owner_->give_back(std::move(p_));
    }
    unsigned char* data() const { return p_.get(); }
    static constexpr std::size_t size() { return kSize; }

   private:
    friend class PumpBuffers;
    Lease(std::shared_ptr<PumpBuffers> owner, std::unique_ptr<unsigned char[]> p)
        : owner_(std::move(owner)), p_(std::move(p)) {}
    std::shared_ptr<PumpBuffers> owner_;
    std::unique_ptr<unsigned char[]> p_;
  };

  PumpBuffers(const PumpBuffers&) = delete;
  PumpBuffers& operator=(const PumpBuffers&) = delete;
  static std::shared_ptr<PumpBuffers> make() {
    return std::shared_ptr<PumpBuffers>(new PumpBuffers);
  }

  Lease take();
  // Frees the idle buffers that no take() reached since the previous call; how many.
  std::size_t trim();

  // Frees every idle buffer; how many.
  std::size_t clear();

  std::size_t idle() const { return free_.size(); }
  std::size_t lent() const { return lent_; }

  // Called when the pool starts to keep an idle buffer, so that its owner can arrange a trim.
  void on_keep(std::function<void()> f) { onKeep_ = std::move(f); }

 private:
  PumpBuffers() = default;
  void give_back(std::unique_ptr<unsigned char[]> p);

  std::vector<std::unique_ptr<unsigned char[]>> free_;  // a stack: the bottom ones are coldest
  std::size_t untouched_ = 0;  // the fewest idle buffers since the last trim
  std::size_t lent_ = 0;
  std::function<void()> onKeep_;
};

}  // namespace tw::tunnel
