// Who a request comes from: the key under which a client's attempts and connections are
// counted, and the client behind a trusted reverse proxy.
//
// A key is an IPv4 address as written, or an IPv6 address cut to its /64 ("2001:db8:1:2::/64"):
// one IPv6 host usually holds a whole /64, so counting single IPv6 addresses would give it
// unlimited buckets. An IPv4-mapped IPv6 address counts as its IPv4 address. Pure functions.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace sync_server {

std::string client_key(const boost::asio::ip::address& address);

// Addresses and networks ("10.0.0.1", "10.1.0.0/16", "::1", "fd00::/8") whose forwarded client
// address is believed.
class TrustedProxies {
 public:
  // A comma-separated list; empty text gives the empty list.
  static base::Result<TrustedProxies> parse(std::string_view list);

  bool contains(const boost::asio::ip::address& address) const;
  bool empty() const { return v4_.empty() && v6_.empty(); }

 private:
  std::vector<boost::asio::ip::network_v4> v4_;
  std::vector<boost::asio::ip::network_v6> v6_;
};

// The client of a request: `peer`, unless `peer` is a trusted proxy; then the right-most address
// of X-Forwarded-For that is not itself a trusted proxy (the ones left of it were written by
// the client and prove nothing). An item may carry a port ("5.6.7.8:5555", "[2001:db8::1]:443")
// or brackets ("[2001:db8::1]"). A header that does not read leaves `peer`.
boost::asio::ip::address client_of(const boost::asio::ip::address& peer, std::string_view forwarded_for,
                                   const TrustedProxies& proxies);

}  // namespace sync_server
