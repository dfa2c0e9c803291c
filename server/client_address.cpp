/*
 * Finds the address a request is counted under. `client_of` starts from the connection's peer and,
 * while the hop in hand is a listed proxy, walks X-Forwarded-For from its right end, reading items
 * with `hop_address`; `client_key` turns an address into the text used for counting. Both the key
 * and the proxy test first reduce IPv4-mapped addresses through `unmapped`, so the two spellings
 * of one IPv4 host are treated alike.
 */
#include "client_address.h"

#include <algorithm>
#include <array>
#include <optional>

#include "base/utf8.h"

namespace sync_server {
namespace ip = boost::asio::ip;

namespace {

// HTTP's optional white space around list items: blanks and tabs only.
std::string_view trim_ows(std::string_view text) { return base::utf8::trim_ascii(text, " \t"); }

ip::address unmapped(const ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  return address;
}

bool in_v6(const ip::network_v6& net, const ip::address_v6& address) {
  const auto want = net.network().to_bytes();
  const auto have = address.to_bytes();
  const unsigned bits = net.prefix_length();
  for (unsigned i = 0; i < 16; ++i) {
    // The number of prefix bits that fall in byte i. For a /60, bytes 0 to 6 compare whole, byte 7
    // has 4 bits left and the mask 0xf0, and byte 8 ends the loop; a /0 matches every address.
    const unsigned left = bits > i * 8 ? std::min(8u, bits - i * 8) : 0;
    if (left == 0) break;
    const auto mask = static_cast<unsigned char>(0xff << (8 - left));
    if ((want[i] & mask) != (have[i] & mask)) return false;
  }
  return true;
}

// Checks only for one to five digits, as the number itself is dropped.
bool is_port(std::string_view text) {
  return !text.empty() && text.size() <= 5 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// One X-Forwarded-For item: an address, an IPv4 address with a port ("5.6.7.8:5555"), or an
// IPv6 address in brackets with or without a port ("[2001:db8::1]:443"), as proxies write them.
std::optional<ip::address> hop_address(std::string_view item) {
  std::string_view host = item;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const auto rest = host.substr(close + 1);
    if (!rest.empty() && !(rest.front() == ':' && is_port(rest.substr(1)))) return std::nullopt;
    host = host.substr(1, close - 1);
    boost::system::error_code ec;
    const auto address = ip::make_address_v6(std::string(host), ec);
    if (ec) return std::nullopt;
    return ip::address(address);
  }
  // Exactly one colon means IPv4 with a port, because IPv6 text has at least two, even in "::1";
  // bare IPv6 therefore falls through to the general parse below.
  if (const auto colon = host.find(':'); colon != std::string_view::npos && host.find(':', colon + 1) == host.npos) {
    if (!is_port(host.substr(colon + 1))) return std::nullopt;
    host = host.substr(0, colon);
    boost::system::error_code ec;
    const auto address = ip::make_address_v4(std::string(host), ec);
    if (ec) return std::nullopt;
    return ip::address(address);
  }
  boost::system::error_code ec;
  const ip::address address = ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  return address;
}

}  // namespace

std::string client_key(const ip::address& raw) {
  const ip::address address = unmapped(raw);
  if (address.is_v4()) return address.to_string();
  auto bytes = address.to_v6().to_bytes();
  // Bytes 8 to 15 are the host half, so 2001:db8:1:2::5 and 2001:db8:1:2::9 both give
  // "2001:db8:1:2::/64".
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return ip::address_v6(bytes).to_string() + "/64";
}

base::Result<TrustedProxies> TrustedProxies::parse(std::string_view list) {
  TrustedProxies out;
  while (!list.empty()) {
    const auto comma = list.find(',');
    const std::string item(trim_ows(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    // Blank items are skipped, so a trailing or doubled comma is no error.
    if (item.empty()) continue;
    boost::system::error_code ec;
    const auto slash = item.find('/');
    const ip::address address = ip::make_address(item.substr(0, slash), ec);
    if (ec) return base::fail("not an address: " + item);
    std::string prefix = slash == std::string::npos ? "" : item.substr(slash);
    if (address.is_v4()) {
      auto net = ip::make_network_v4(item.substr(0, slash) + (prefix.empty() ? "/32" : prefix), ec);
      if (ec) return base::fail("not a network: " + item);
      out.v4_.push_back(net.canonical());
    } else {
      auto net = ip::make_network_v6(item.substr(0, slash) + (prefix.empty() ? "/128" : prefix), ec);
      if (ec) return base::fail("not a network: " + item);
      out.v6_.push_back(net.canonical());
    }
  }
  return out;
}

bool TrustedProxies::contains(const ip::address& raw) const {
  const ip::address address = unmapped(raw);
  if (address.is_v4()) {
    const auto value = address.to_v4().to_uint();
    return std::any_of(v4_.begin(), v4_.end(), [&](const ip::network_v4& net) {
      const auto mask = net.netmask().to_uint();
      return (value & mask) == (net.network().to_uint() & mask);
    });
  }
  return std::any_of(v6_.begin(), v6_.end(), [&](const ip::network_v6& net) { return in_v6(net, address.to_v6()); });
}

ip::address client_of(const ip::address& peer, std::string_view forwarded_for, const TrustedProxies& proxies) {
  if (proxies.empty() || !proxies.contains(peer)) return peer;
  ip::address client = peer;
  // Right to left: each hop appends the address it saw.
  while (!forwarded_for.empty()) {
    const auto comma = forwarded_for.rfind(',');
    const std::string_view item =
        trim_ows(comma == std::string_view::npos ? forwarded_for : forwarded_for.substr(comma + 1));
    forwarded_for = comma == std::string_view::npos ? std::string_view() : forwarded_for.substr(0, comma);
    const auto hop = hop_address(item);
    // An unreadable item ends the walk at the last address accepted, which is a listed proxy or
    // the peer itself; items to its left are not consulted.
    if (!hop) return client;
    client = *hop;
    if (!proxies.contains(*hop)) return *hop;
  }
  return client;
}

}  // namespace sync_server
