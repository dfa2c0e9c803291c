// The HTTP routes of the sync protocol under /v1/, apart from the live channel's upgrade.
//
// `handle` turns one request into one answer: every answer body is compact JSON, errors are
// {"error": text}. Refused or revoked tokens get 401, bodies that do not read get 400, bodies
// over the limits 413, a push past the account's storage quota 403, too many attempts or open
// pairings 429. The store is called on the caller's thread (the server calls `handle` on its
// store threads, never on a network thread). Thread-safe: the routes keep no state of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "live_hub.h"
#include "rate_limit.h"
#include "server_limits.h"
#include "store/store.h"

namespace sync_server {

struct Request {
  std::string method;
  std::string target;         // path and query
  std::string authorization;  // the header's value, empty when absent
  std::string body;
  std::string peer;  // client key (client_address.h), for the attempt limits
  // The device when the server has already checked the token (before reading the body).
  std::optional<store::Device> device;
};

struct Response {
  int status = 200;
  std::string body;  // JSON; empty for 204
};

struct Context {
  store::Store& store;
  LiveHub& hub;
  RateLimiter& attempts;          // pairing claims and recoveries
  RateLimiter& account_attempts;  // account creations
  Limits limits;
};

Response handle(Context& ctx, const Request& request);

// What a path needs: no token (account creation, recovery, pairing claim), a device token, or
// nothing known at all (answered 404 without a look at token or body).
enum class Access { tokenless, device, unknown };
Access access_of(std::string_view path);

// The device behind an "Authorization: Bearer ..." value, or nullopt (also for a malformed
// value). A store failure is an error.
base::Result<std::optional<store::Device>> authenticate(store::Store& store, std::string_view authorization);

// The path of a request target, without its query.
std::string_view path_of(std::string_view target);

// {"error": text}
std::string error_body(std::string_view text);

}  // namespace sync_server
