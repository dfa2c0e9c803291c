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

constexpr const char* kUsage =
    "usage: morvik-sync-server [options]\n"
    "  --listen HOST:PORT          address to listen on (default 127.0.0.1:8787; port 0 picks one)\n"
    "  --store sqlite:PATH         embedded store (default: sync.db under the XDG data directory)\n"
    "  --store postgresql://...    PostgreSQL store (a libpq connection URI)\n"
    "  --tls-cert FILE --tls-key FILE   serve HTTPS with this PEM certificate chain and key\n"
    "  --threads N                 network threads (default 4)\n"
    "  --max-request-bytes N       largest request body (default 16777216; larger: 413)\n"
    "  --max-record-bytes N        largest ciphertext of one record (default 4194304; larger: 413)\n"
    "  --max-push-records N        most records in one push (default 1000; more: 413)\n"
    "  --max-pull-records N        most records in one pull page (default 1000)\n"
    "  --pairing-seconds N         how long a pairing stays open (default 600)\n"
    "  --max-open-pairings N       open pairings per account (default 5; more: 429)\n"
    "  --attempt-limit N           pairing claims and recoveries per client address (default 20) ...\n"
    "  --attempt-window-seconds N  ... within this many seconds (default 60; more: 429)\n";

template <class T>
bool parse_number(std::string_view text, T& out, T min) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < min) return false;
  out = value;
  return true;
}

int usage_error(const std::string& message) {
  std::fprintf(stderr, "morvik-sync-server: %s\n%s", message.c_str(), kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Everything the server writes (its store included) is for its owner's eyes only.
  ::umask(077);
  sync_server::ServerOptions options;
  options.port = 8787;
  options.handle_signals = true;
  std::string store_spec;
  std::map<std::string, std::string> values;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (!arg.starts_with("--") || i + 1 >= argc) return usage_error("unexpected argument " + std::string(arg));
    values[std::string(arg)] = argv[++i];
  }
  auto& limits = options.limits;
  for (const auto& [key, value] : values) {
    bool ok = true;
    if (key == "--listen") {
      const auto colon = value.rfind(':');
      if (colon == std::string::npos) return usage_error("--listen expects HOST:PORT");
      std::string host = value.substr(0, colon);
      if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
      options.host = host;
      ok = !host.empty() && parse_number<std::uint16_t>(value.substr(colon + 1), options.port, 0);
    } else if (key == "--store") {
      store_spec = value;
    } else if (key == "--tls-cert") {
      options.tls_cert = value;
    } else if (key == "--tls-key") {
      options.tls_key = value;
    } else if (key == "--threads") {
      ok = parse_number(value, options.threads, 1);
    } else if (key == "--max-request-bytes") {
      ok = parse_number<std::size_t>(value, limits.max_request_bytes, 1);
    } else if (key == "--max-record-bytes") {
      ok = parse_number<std::size_t>(value, limits.max_record_bytes, 1);
    } else if (key == "--max-push-records") {
      ok = parse_number<std::size_t>(value, limits.max_push_records, 1);
    } else if (key == "--max-pull-records") {
      ok = parse_number<std::size_t>(value, limits.max_pull_records, 1);
    } else if (key == "--pairing-seconds") {
      ok = parse_number<std::int64_t>(value, limits.pairing_seconds, 1);
    } else if (key == "--max-open-pairings") {
      ok = parse_number(value, limits.max_open_pairings, 1);
    } else if (key == "--attempt-limit") {
      ok = parse_number(value, limits.attempt_limit, 1);
    } else if (key == "--attempt-window-seconds") {
      ok = parse_number<std::int64_t>(value, limits.attempt_window_seconds, 1);
    } else {
      return usage_error("unknown option " + key);
    }
    if (!ok) return usage_error("bad value for " + key + ": " + value);
  }

  if (auto ready = sync_server::secrets::init(); !ready) {
    std::fprintf(stderr, "morvik-sync-server: %s\n", ready.error().full().c_str());
    return 1;
  }
  if (store_spec.empty()) {
    auto dir = base::paths::data_dir("morvik-sync-server");
    if (!dir) {
      std::fprintf(stderr, "morvik-sync-server: no data directory (%s); pass --store\n", dir.error().full().c_str());
      return 1;
    }
    store_spec = "sqlite:" + (*dir / "sync.db").string();
  }
  auto store = sync_server::store::open(store_spec);
  if (!store) {
    // The error names the backend's fault, never the connection string (it may hold a password).
    std::fprintf(stderr, "morvik-sync-server: cannot open the store: %s\n", store.error().full().c_str());
    return 1;
  }
  auto server = sync_server::Server::start(options, **store);
  if (!server) {
    std::fprintf(stderr, "morvik-sync-server: %s\n", server.error().full().c_str());
    (*store)->close();
    return 1;
  }
  std::printf("listening on %s\n", (*server)->url().c_str());
  std::fflush(stdout);
  (*server)->wait();
  (*server)->stop();
  (*store)->close();
  std::fprintf(stderr, "stopped\n");
  return 0;
}
