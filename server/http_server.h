// The sync server's network side: HTTP/1.1 (plain, or TLS when a certificate is given) on
// Boost.Beast, the routes, and the live channel's WebSocket at /v1/sync/live.
//
// Network threads only read and write: every store call runs on a pool of store threads, so a
// slow database (a lock wait, a reconnect) never holds up other connections. Connections are
// capped (connection_gate.h), a request's head must arrive within a short time, the token is
// checked before a device request's body is read, and bodies of the routes that need no token
// are small. A refused request's body is read and dropped, within bounds, so that a client that
// sends its whole body before reading still reads the answer.
//
// `start` binds and begins serving on its own threads. `wait` returns once SIGTERM or SIGINT
// arrives (when `handle_signals` is set) or the server was stopped; `stop` closes the listener
// and every open connection and returns once the threads have ended. The store must outlive
// the server. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "client_address.h"
#include "server_limits.h"
#include "store/store.h"

namespace sync_server {

struct ServerOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  std::optional<std::string> tls_cert;  // PEM files; both or neither
  std::optional<std::string> tls_key;
  int threads = 4;         // network threads
  int store_threads = 16;  // threads that make the store's calls: at least as many as it has connections
  bool handle_signals = false;
  TrustedProxies trusted_proxies;  // whose X-Forwarded-For names the client
  Limits limits;
};

class Server {
 public:
  static base::Result<std::unique_ptr<Server>> start(const ServerOptions& options, store::Store& store);
  virtual ~Server() = default;

  // "http://HOST:PORT" or "https://HOST:PORT", with the port actually bound.
  virtual std::string url() const = 0;

  // Blocks until a handled signal asks to stop, or `stop` has stopped the server.
  virtual void wait() = 0;
  virtual void stop() = 0;
};

}  // namespace sync_server
