/*
 * Counts the streams that a tunnel's mappings have open. Taking one returns a Share that keeps the
 * counter object alive, and the end of that Share gives the stream back. total_ stays the sum of
 * the counts in open_, because both change together under mu_.
 */
#include "relay/stream_shares.hpp"

#include <algorithm>
#include <utility>

namespace tw::relay {

void StreamShares::Share::release() {
  // Emptying owner_ first makes a second release do nothing, such as the destructor's after an
  // explicit call or after a move.
  if (auto owner = std::exchange(owner_, nullptr)) owner->give_back(mapping_);
}

void StreamShares::setMappings(std::set<std::int64_t> mappings) {
  std::lock_guard lock(mu_);
  mappings_ = std::move(mappings);
}

std::optional<StreamShares::Share> StreamShares::take(std::int64_t mapping, Refusal* why) {
  std::lock_guard lock(mu_);
  auto refuse = [&](Refusal r) -> std::optional<Share> {
    if (why) *why = r;
    return std::nullopt;
  };
  if (total_ >= limits_.streams) return refuse(Refusal::tunnel_full);
  // Many mappings share the guarantee out: together they never claim more than all streams.
  const std::size_t kept =
      std::min(limits_.kept, limits_.streams / std::max<std::size_t>(mappings_.size(), 1));
  std::size_t owed = 0;  // what the other mappings are still owed of their guarantee
  for (std::int64_t other : mappings_) {
    if (other == mapping) continue;
    auto it = open_.find(other);
    const std::size_t has = it == open_.end() ? 0 : it->second;
    owed += kept - std::min(kept, has);
  }
  // With two mappings and the default limits kept is 64: while the other mapping has nothing open,
  // this one's 960th stream passes (959 + 1 + 64 = 1024) and its 961st is refused.
  if (total_ + 1 + owed > limits_.streams) return refuse(Refusal::kept_for_others);
  ++open_[mapping];
  ++total_;
  if (why) *why = Refusal::none;
  return Share(shared_from_this(), mapping);
}

void StreamShares::give_back(std::int64_t mapping) {
  std::lock_guard lock(mu_);
  --total_;
  if (auto it = open_.find(mapping); it != open_.end() && --it->second == 0) open_.erase(it);
}

std::size_t StreamShares::open() const {
  std::lock_guard lock(mu_);
  return total_;
}

std::size_t StreamShares::open(std::int64_t mapping) const {
  std::lock_guard lock(mu_);
  auto it = open_.find(mapping);
  return it == open_.end() ? 0 : it->second;
}

}  // namespace tw::relay
