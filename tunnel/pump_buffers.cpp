/*
 * Lends buffers from the top of a stack and takes them back there, while a low-water mark records
 * how deep the lending reached, so that trimming frees only those at the bottom.
 */
#include "tunnel/pump_buffers.hpp"

#include <algorithm>

namespace tw::tunnel {

PumpBuffers::Lease PumpBuffers::take() {
  ++lent_;
  if (free_.empty()) {
    untouched_ = 0;
    // Never initialised: every byte written was read first.
    return Lease(shared_from_this(), std::make_unique_for_overwrite<unsigned char[]>(kSize));
  }
  auto p = std::move(free_.back());
  free_.pop_back();
  untouched_ = std::min(untouched_, free_.size());
  return Lease(shared_from_this(), std::move(p));
}

void PumpBuffers::give_back(std::unique_ptr<unsigned char[]> p) {
  --lent_;
  if (free_.size() >= kKeep) return;
  free_.push_back(std::move(p));
  if (free_.size() == 1 && onKeep_) onKeep_();
}

std::size_t PumpBuffers::clear() {
  const std::size_t n = free_.size();
  free_.clear();
  untouched_ = 0;
  return n;
}

std::size_t PumpBuffers::trim() {
  // With 5 idle at the last trim and two lent at once since, the mark is 3: three go, two stay.
  const std::size_t cold = std::min(untouched_, free_.size());
  free_.erase(free_.begin(), free_.begin() + static_cast<std::ptrdiff_t>(cold));
  untouched_ = free_.size();
  return cold;
}

}  // namespace tw::tunnel
