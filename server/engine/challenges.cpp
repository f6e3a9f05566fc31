#include "server/engine/challenges.hpp"

#include <netinet/in.h>

#include <cstring>

namespace corvane::receiver {
namespace {

void append(std::string& out, const void* p, size_t n) { out.append(static_cast<const char*>(p), n); }

// The IP address alone (family and address bytes).
std::string ip_bytes(const transport::SocketAddr& a) {
  std::string out(1, char(a.family()));
  if (a.is_v6()) {
    const auto* s = reinterpret_cast<const sockaddr_in6*>(a.sockaddr_ptr());
    append(out, &s->sin6_addr, sizeof s->sin6_addr);
  } else {
    const auto* s = reinterpret_cast<const sockaddr_in*>(a.sockaddr_ptr());
    append(out, &s->sin_addr, sizeof s->sin_addr);
  }
  return out;
}

// The whole key: connection, address (IP, port and, for IPv6, flow information and scope)
// and provisional id.
std::string encode_key(const ChallengeKey& k) {
  std::string out;
  const uint8_t has_conn = k.conn_id.has_value();
  const uint64_t conn = k.conn_id.value_or(0);
  append(out, &has_conn, 1);
  append(out, &conn, sizeof conn);
  out += ip_bytes(k.src);
  const uint16_t port = k.src.port();
  append(out, &port, sizeof port);
  if (k.src.is_v6()) {
    const auto* s = reinterpret_cast<const sockaddr_in6*>(k.src.sockaddr_ptr());
    append(out, &s->sin6_flowinfo, sizeof s->sin6_flowinfo);
    append(out, &s->sin6_scope_id, sizeof s->sin6_scope_id);
  }
  out.push_back(char(k.provisional_id));
  return out;
}

}  // namespace

size_t PendingChallenges::count_for_ip(const transport::SocketAddr& src) const {
  const auto it = per_ip_.find(ip_bytes(src));
  return it == per_ip_.end() ? 0 : it->second.size();
}

void PendingChallenges::erase(Entries::iterator it) {
  const auto ip = per_ip_.find(it->second.ip);
  if (ip != per_ip_.end()) {
    ip->second.erase(it->second.order);
    if (ip->second.empty()) per_ip_.erase(ip);
  }
  by_age_.erase(it->second.order);
  entries_.erase(it);
}

void PendingChallenges::insert(const ChallengeKey& key, PendingChallenge value) {
  std::string k = encode_key(key);
  if (const auto same = entries_.find(k); same != entries_.end()) erase(same);
  std::string ip = ip_bytes(key.src);
  if (const auto own = per_ip_.find(ip); own != per_ip_.end() && own->second.size() >= kMaxPerIp) {
    erase(entries_.find(by_age_.at(*own->second.begin())));
  } else if (entries_.size() >= kMaxPending) {
    erase(entries_.find(by_age_.begin()->second));
  }
  const uint64_t order = next_order_++;
  per_ip_[ip].insert(order);
  by_age_.emplace(order, k);
  entries_.emplace(std::move(k), Entry{std::move(ip), order, std::move(value)});
}

std::optional<PendingChallenge> PendingChallenges::take(const ChallengeKey& key) {
  const auto it = entries_.find(encode_key(key));
  if (it == entries_.end()) return std::nullopt;
  PendingChallenge v = std::move(it->second.value);
  erase(it);
  return v;
}

void PendingChallenges::expire(uint64_t now_us) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    const auto next = std::next(it);
    const uint64_t age = now_us > it->second.value.issued_us ? now_us - it->second.value.issued_us : 0;
    if (age >= kChallengeLifetimeUs) erase(it);
    it = next;
  }
}

}  // namespace corvane::receiver
