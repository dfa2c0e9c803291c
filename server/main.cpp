// morvik-sync-server: the sync server that the devices of an account meet at.
//
//   morvik-sync-server [--listen HOST:PORT] [--store sqlite:PATH | --store postgresql://...]
//                      [--tls-cert FILE --tls-key FILE] [limits...]
//
// The first line on standard output is "listening on http://HOST:PORT" (https with TLS); one
// line per request goes to standard error. SIGTERM or SIGINT stops it cleanly.
#include <sys/stat.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <string_view>

#include "base/paths.h"
#include "http_server.h"
#include "secrets.h"
#include "store/store.h"

namespace {

// Printed to standard output by --help and to standard error after a usage error. The defaults are
// plain text here, computed from nothing, so a default changed in the code has to be changed here
// as well.
constexpr const char* kUsage =
    "usage: morvik-sync-server [options]\n"
    "  --listen HOST:PORT          address to listen on (default 127.0.0.1:8787; port 0 picks one)\n"
    "  --store sqlite:PATH         embedded store (default: sync.db under the XDG data directory)\n"
    "  --store postgresql://...    PostgreSQL store (a libpq connection URI)\n"
    "  --tls-cert FILE --tls-key FILE   serve HTTPS with this PEM certificate chain and key\n"
    "  --threads N                 network threads (default 4)\n"
    "  --db-connections N          database connections, and threads making store calls (default 16)\n"
    "  --trusted-proxies LIST      comma-separated addresses or networks of reverse proxies whose\n"
    "                              X-Forwarded-For names the client (default: none)\n"
    "limits of requests and storage:\n"
    "  --max-request-bytes N       largest body of a device request (default 16777216; larger: 413)\n"
    "  --max-tokenless-request-bytes N  largest body of account creation, recovery and pairing\n"
    "                              claim (default 65536; larger: 413)\n"
    "  --max-record-bytes N        largest ciphertext of one record (default 4194304; larger: 413)\n"
    "  --max-push-records N        most records in one push (default 1000; more: 413)\n"
    "  --max-pull-records N        most records in one pull page (default 1000)\n"
    "  --max-account-bytes N       bytes kept per account: every record's id, type, version and\n"
    "                              ciphertext and 128 bytes more (default 268435456; more: 403)\n"
    "  --max-account-records N     records kept per account, deletions included (default 1000000;\n"
    "                              more: 403)\n"
    "  --max-body-bytes N          request bodies held in memory at once, in all (default\n"
    "                              536870912; more: 503)\n"
    "  --max-account-body-bytes N  bodies of one account's device requests held in memory at once\n"
    "                              (default 67108864; more: 429); both at least --max-request-bytes\n"
    "  --pairing-seconds N         how long a pairing stays open (default 600)\n"
    "  --max-open-pairings N       open pairings per account (default 5; more: 429)\n"
    "limits per client address (an IPv4 address or an IPv6 /64):\n"
    "  --attempt-limit N           pairing claims and recoveries (default 20) ...\n"
    "  --attempt-window-seconds N  ... per this many seconds (default 60; more: 429)\n"
    "  --account-limit N           account creations (default 10) ...\n"
    "  --account-window-seconds N  ... per this many seconds (default 3600; more: 429)\n"
    "  --attempt-table-size N      addresses remembered per limit; the oldest are forgotten\n"
    "                              first (default 100000)\n"
    "  --max-connections-per-address N  open connections (default 256; more: 503)\n"
    "limits per account:\n"
    "  --max-connections-per-account N  device requests and live channels under way at once\n"
    "                              (default 32; more: 429)\n"
    "limits of connections:\n"
    "  --max-connections N         open connections in all (default 10000, lowered to fit the\n"
    "                              open-file limit); when full, the longest idle one is closed,\n"
    "                              or a device request waiting on its client past the grace\n"
    "  --waiting-grace-seconds N   how long a device request waiting for its body or for its\n"
    "                              answer to be read is kept when all connections are taken\n"
    "                              (default 5)\n"
    "  --head-timeout-seconds N    to send a request's head (default 10)\n"
    "  --keep-alive-seconds N      idle between requests on one connection (default 120)\n"
    "  --request-timeout-seconds N to send a request's body, or read an answer (default 60)\n"
    "  --linger-bytes N            body read and dropped after a refusal such as 413, so that the\n"
    "                              client reads the answer (default 67108864) ...\n"
    "  --linger-seconds N          ... for at most this long (default 10)\n"
    "  --live-idle-seconds N       a live channel that sends nothing, not even a pong, is closed\n"
    "                              after this long; it is pinged after half of it (default 75)\n"
    "  --max-live-per-device N     open live channels per device; a new one closes the oldest\n"
    "                              (default 3)\n";

// Takes the text only if all of it is one decimal number that fits T and is at least min; out
// keeps its old value otherwise, so a failed parse leaves the default standing. std::from_chars
// skips no spaces and accepts no plus sign, and no minus sign for an unsigned T.
template <class T>
bool parse_number(std::string_view text, T& out, T min) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Each test catches a different input: for a 16-bit port, an empty text or "70000" sets ec,
  // "80x" stops with end at the x, and a number below min fails the last one.
  if (ec != std::errc() || end != text.data() + text.size() || value < min) return false;
  out = value;
  return true;
}

// The limit that an option sets, by the type of its value.
std::size_t* size_limit(sync_server::Limits& l, const std::string& key) {
  // The pointers lead into l, so main can parse straight into the field it gets back. A null
  // result means only that the option is not in this table, and main then tries the next one.
  const std::map<std::string, std::size_t*> options = {
      {"--max-request-bytes", &l.max_request_bytes}, {"--max-tokenless-request-bytes", &l.max_tokenless_request_bytes},
      {"--max-record-bytes", &l.max_record_bytes},   {"--max-push-records", &l.max_push_records},
      {"--max-pull-records", &l.max_pull_records},   {"--attempt-table-size", &l.attempt_table_size},
      {"--max-connections", &l.max_connections},     {"--max-connections-per-address", &l.max_connections_per_address},
      {"--linger-bytes", &l.linger_bytes},
      {"--max-body-bytes", &l.max_body_bytes},
      {"--max-account-body-bytes", &l.max_account_body_bytes},
      {"--max-connections-per-account", &l.max_connections_per_account},
  };
  auto it = options.find(key);
  return it == options.end() ? nullptr : it->second;
}

// A table of its own, because parse_number needs the exact type of the field it writes: a
// std::int64_t cannot be reached through the std::size_t pointers of size_limit.
std::int64_t* number_limit(sync_server::Limits& l, const std::string& key) {
  const std::map<std::string, std::int64_t*> options = {
      {"--max-account-bytes", &l.max_account_bytes},
      {"--max-account-records", &l.max_account_records},
      {"--waiting-grace-seconds", &l.waiting_grace_seconds},
      {"--pairing-seconds", &l.pairing_seconds},
      {"--attempt-window-seconds", &l.attempt_window_seconds},
      {"--account-window-seconds", &l.account_window_seconds},
      {"--head-timeout-seconds", &l.head_timeout_seconds},
      {"--keep-alive-seconds", &l.keep_alive_seconds},
      {"--request-timeout-seconds", &l.request_timeout_seconds},
      {"--linger-seconds", &l.linger_seconds},
      {"--live-idle-seconds", &l.live_idle_seconds},
  };
  auto it = options.find(key);
  return it == options.end() ? nullptr : it->second;
}

// The third table, for limits held as int; a key missing here too is what main reports as an
// unknown option.
int* count_limit(sync_server::Limits& l, const std::string& key) {
  const std::map<std::string, int*> options = {
      {"--max-open-pairings", &l.max_open_pairings},
      {"--attempt-limit", &l.attempt_limit},
      {"--account-limit", &l.account_limit},
      {"--max-live-per-device", &l.max_live_per_device},
  };
  auto it = options.find(key);
  return it == options.end() ? nullptr : it->second;
}

// Returns the exit status so that main can report and leave in one statement. Status 2 means a bad
// command line; failures while starting up return 1.
int usage_error(const std::string& message) {
  std::fprintf(stderr, "morvik-sync-server: %s\n%s", message.c_str(), kUsage);
  return 2;
}

}  // namespace

// Runs in a fixed order: read the options, initialise secrets, open the store, start the server,
// announce its address, wait. Shutdown goes the other way, the server before the store, because
// the server works on a reference to the store and must have stopped using it when it closes.
int main(int argc, char** argv) {
  // Everything the server writes (its store included) is for its owner's eyes only.
  ::umask(077);
  // The values set here before the command line is read are the defaults; an option that is absent
  // leaves its field alone.
  sync_server::ServerOptions options;
  options.port = 8787;
  options.handle_signals = true;
  std::string store_spec;
  // Collected first and applied afterwards. An option given twice keeps its last value, and
  // options are applied in the order of their names, so with several bad ones the error names the
  // first by name, not the first typed.
  std::map<std::string, std::string> values;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Answered during the first pass, before any value has been checked, so help is shown even
    // after an option with a bad value. Straight after another option, though, the word is taken
    // as that option's value.
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // Every option takes a value, so one that stands last on the command line is refused here as
    // well.
    if (!arg.starts_with("--") || i + 1 >= argc) return usage_error("unexpected argument " + std::string(arg));
    values[std::string(arg)] = argv[++i];
  }
  auto& limits = options.limits;
  for (const auto& [key, value] : values) {
    bool ok = true;
    if (key == "--listen") {
      // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:8787"
      // splits into "[::1]" and "8787".
      const auto colon = value.rfind(':');
      if (colon == std::string::npos) return usage_error("--listen expects HOST:PORT");
      std::string host = value.substr(0, colon);
      // The brackets only keep an IPv6 address apart from the port, so "[::1]" becomes "::1". A
      // bare "[]" becomes empty and is refused below.
      if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
      options.host = host;
      // Zero is allowed for the port alone, where it asks for a free one; 65536 does not fit 16
      // bits and is refused.
      ok = !host.empty() && parse_number<std::uint16_t>(value.substr(colon + 1), options.port, 0);
    } else if (key == "--store") {
      store_spec = value;
    } else if (key == "--tls-cert") {
      options.tls_cert = value;
    } else if (key == "--tls-key") {
      options.tls_key = value;
    } else if (key == "--threads") {
      ok = parse_number(value, options.threads, 1);
    } else if (key == "--db-connections") {
      ok = parse_number(value, options.store_threads, 1);
    } else if (key == "--trusted-proxies") {
      auto proxies = sync_server::TrustedProxies::parse(value);
      if (!proxies) return usage_error("--trusted-proxies: " + proxies.error().message());
      options.trusted_proxies = std::move(*proxies);
    } else if (auto* size = size_limit(limits, key)) {
      ok = parse_number<std::size_t>(value, *size, 1);
    } else if (auto* number = number_limit(limits, key)) {
      ok = parse_number<std::int64_t>(value, *number, 1);
    } else if (auto* count = count_limit(limits, key)) {
      ok = parse_number(value, *count, 1);
    } else {
      return usage_error("unknown option " + key);
    }
    if (!ok) return usage_error("bad value for " + key + ": " + value);
  }

  // Comes before the store is opened and the server accepts requests, because the routes make
  // tokens and digests with this module.
  if (auto ready = sync_server::secrets::init(); !ready) {
    std::fprintf(stderr, "morvik-sync-server: %s\n", ready.error().full().c_str());
    return 1;
  }
  // The data directory is looked up only when no store was named, so a system without one can
  // still run the server with --store. An empty --store value counts as not given.
  if (store_spec.empty()) {
    auto dir = base::paths::data_dir("morvik-sync-server");
    if (!dir) {
      std::fprintf(stderr, "morvik-sync-server: no data directory (%s); pass --store\n", dir.error().full().c_str());
      return 1;
    }
    store_spec = "sqlite:" + (*dir / "sync.db").string();
  }
  sync_server::store::StoreOptions store_options;
  // One connection for each thread that makes store calls, so both follow --db-connections.
  store_options.connections = options.store_threads;
  auto store = sync_server::store::open(store_spec, store_options);
  if (!store) {
    // The error names the backend's fault, never the connection string (it may hold a password).
    std::fprintf(stderr, "morvik-sync-server: cannot open the store: %s\n", store.error().full().c_str());
    return 1;
  }
  // The first star opens the result, the second the pointer inside it. The server receives a
  // reference, and the store stays owned by main.
  auto server = sync_server::Server::start(options, **store);
  if (!server) {
    std::fprintf(stderr, "morvik-sync-server: %s\n", server.error().full().c_str());
    (*store)->close();
    return 1;
  }
  // The address is asked of the running server rather than built from the options, whose port may
  // be 0.
  std::printf("listening on %s\n", (*server)->url().c_str());
  // Standard output is buffered in blocks when it is a pipe or a file, so without the flush a
  // program waiting for this line would not see it while the server runs.
  std::fflush(stdout);
  (*server)->wait();
  (*server)->stop();
  (*store)->close();
  // Written after the store has closed, so whoever reads it knows that shutdown is complete.
  std::fprintf(stderr, "stopped\n");
  return 0;
}
