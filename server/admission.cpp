/*
 * Counts the open connections of each source against a fixed pool and hands out a move-only ticket
 * for each one admitted. Destroying or releasing the ticket leads back to the same counters, under
 * the same mutex. Sources marked as trusted sit in a bounded list ordered by recency, which the
 * admission check consults to choose the limits that apply.
 */
#include "server/admission.hpp"

#include <cstring>
#include <functional>
#include <string_view>

namespace tw::server {

Admission::Ticket::Ticket(Ticket&& o) noexcept
    : owner_(std::exchange(o.owner_, nullptr)), key_(o.key_) {}

Admission::Ticket& Admission::Ticket::operator=(Ticket&& o) noexcept {
  if (this != &o) {
    release();
    owner_ = std::exchange(o.owner_, nullptr);
    key_ = o.key_;
  }
  return *this;
}

void Admission::Ticket::release() {
  // Clearing the owner first makes a second release, or one on a moved-from ticket, do nothing, so
  // a slot is counted back once.
  if (Admission* a = std::exchange(owner_, nullptr)) a->give_back(key_);
}

Admission::Admission(Limits limits) : limits_(limits) {}

Admission::Ticket::Key Admission::sourceKey(const boost::asio::ip::address& a) {
  Ticket::Key k{};
  if (a.is_v6() && !a.to_v6().is_v4_mapped()) {
    const auto bytes = a.to_v6().to_bytes();
    // The /64: the rest of the address is the host's own choice.
    std::memcpy(k.data(), bytes.data(), 8);
    k[15] = 6;
    return k;
  }
  const auto v4 = a.is_v4()
                      ? a.to_v4()
                      : boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  const auto bytes = v4.to_bytes();
  std::memcpy(k.data(), bytes.data(), 4);
  k[15] = 4;
  return k;
}

std::size_t Admission::KeyHash::operator()(const Ticket::Key& k) const noexcept {
  return std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
}

std::optional<Admission::Ticket> Admission::admit(const boost::asio::ip::address& source,
                                                  Refusal* why) {
  const Ticket::Key key = sourceKey(source);
  std::lock_guard lock(mu_);
  auto refuse = [&](Refusal r) -> std::optional<Ticket> {
    if (why) *why = r;
    return std::nullopt;
  };
  const bool known = trusted_.contains(key);
  // With the defaults a stranger is refused once 48 slots are held, by whomever, and a trusted
  // source at 64. The min keeps the unsigned subtraction from wrapping.
  const std::size_t open =
      known ? limits_.total : limits_.total - std::min(limits_.reserved, limits_.total);
  if (held_ >= open) return refuse(Refusal::pool_full);
  std::size_t& mine = by_source_[key];
  // A trusted source may stand for many gateways behind one address: it is bounded by the
  // pool, not by the stranger's share.
  if (!known && mine >= limits_.per_source) {
    // The lookup above inserted a zero count; with a share of 0 it would stay behind for every
    // refused source.
    if (mine == 0) by_source_.erase(key);
    return refuse(Refusal::source_share);
  }
  ++mine;
  ++held_;
  if (why) *why = Refusal::none;
  return Ticket(this, key);
}

void Admission::give_back(const Ticket::Key& key) {
  std::lock_guard lock(mu_);
  --held_;
  auto it = by_source_.find(key);
  if (it != by_source_.end() && --it->second == 0) by_source_.erase(it);
}

void Admission::trust(const boost::asio::ip::address& source) {
  const Ticket::Key key = sourceKey(source);
  std::lock_guard lock(mu_);
  if (auto it = trusted_.find(key); it != trusted_.end()) {
    // Splicing keeps the iterator stored in the map valid.
    recent_.splice(recent_.begin(), recent_, it->second);
    return;
  }
  // Without this, a limit of 0 would reach back() on an empty list.
  if (limits_.remembered == 0) return;
  if (trusted_.size() >= limits_.remembered) {
    // The map entry goes first, since its key is read from the list node.
    trusted_.erase(recent_.back());
    recent_.pop_back();
  }
  recent_.push_front(key);
  trusted_.emplace(key, recent_.begin());
}

bool Admission::trusted(const boost::asio::ip::address& source) const {
  const Ticket::Key key = sourceKey(source);
  std::lock_guard lock(mu_);
  return trusted_.contains(key);
}

std::size_t Admission::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

}  // namespace tw::server
