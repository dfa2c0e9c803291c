// The headless test host: the desktop assembly without a window.
//
//   morvik_test_host --data-dir DIR [--auth allow|deny|cancel|no-agent] [--no-keyring] [--clock-file FILE]
//                    [--serve PORT] [--sync-server URL] [--updater-endpoint URL --updater-pubkey KEY]
//
// --sync-server replaces the default sync server (the build setting) for this host;
// --updater-endpoint and --updater-pubkey replace the self-update service's release document
// address and key (a local server in tests).
// The vault keeps its key in memory; --auth scripts the answer of the authentication prompt
// (default deny; no-agent answers as a session without an authentication agent),
// --no-keyring makes every keyring call fail, --clock-file moves the vault's clock by the
// seconds written in FILE.
//
// Reads one JSON request per line on stdin, {"id":1,"cmd":"load_all_blocks","args":{}}, and
// writes one line per answer, {"id":1,"ok":...} or {"id":1,"err":"..."}, and one line per
// event, {"event":"sync-event","payload":{...}}. At the end of input it waits for the
// outstanding answers (at most 30 s) and exits.
//
// With --serve PORT (0: any free port) it instead serves the embedded front end and the bridge
// on 127.0.0.1 (tests/host/serve.h), prints the page's address with its per-run token as one
// line, and runs until SIGINT or SIGTERM.
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "tests/host/headless.h"
#include "tests/host/serve.h"
#include "tests/host/vault_injection.h"

namespace {

// Serves pages until SIGINT or SIGTERM; the signals are blocked in every thread and taken here.
int serve(test_host::Options options, unsigned short port) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  auto host = test_host::Host::start(std::move(options));
  if (!host) {
    std::fprintf(stderr, "host failed to start: %s\n", host.error().full().c_str());
    return 1;
  }
  auto server = test_host::PageServer::start(**host, port);
  if (!server) {
    std::fprintf(stderr, "cannot serve: %s\n", server.error().full().c_str());
    return 1;
  }
  std::printf("%s\n", (*server)->url().c_str());
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stop, &signal);
  server->reset();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  test_host::Options options;
  std::optional<unsigned short> serve_port;
  bool no_keyring = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--data-dir" && i + 1 < argc) {
      options.data_dir = argv[++i];
    } else if (arg == "--auth" && i + 1 < argc && test_host::parse_auth_mode(argv[i + 1])) {
      options.vault = test_host::make_test_vault(*test_host::parse_auth_mode(argv[++i])).services;
    } else if (arg == "--no-keyring") {
      no_keyring = true;
    } else if (arg == "--clock-file" && i + 1 < argc) {
      test_host::use_clock_file(argv[++i]);
    } else if ((arg == "--updater-endpoint" || arg == "--updater-pubkey") && i + 1 < argc) {
      std::string value = argv[++i];
      auto previous = options.edit_context;
      options.edit_context = [previous, arg, value](shell::Context& context) {
        if (previous) previous(context);
        auto& updater = context.services["updater"];
        if (arg == "--updater-endpoint") {
          updater["endpoints"] = shell::Json::array({value});
        } else {
          updater["pubkey"] = value;
        }
      };
    } else if (arg == "--sync-server" && i + 1 < argc) {
      options.sync_server_url = argv[++i];
    } else if (arg == "--serve" && i + 1 < argc) {
      char* end = nullptr;
      long port = std::strtol(argv[++i], &end, 10);
      if (!end || *end || port < 0 || port > 65535) {
        std::fprintf(stderr, "--serve takes a port number (0: any free port)\n");
        return 2;
      }
      serve_port = static_cast<unsigned short>(port);
    } else {
      std::fprintf(stderr,
                   "usage: %s --data-dir DIR [--auth allow|deny|cancel|no-agent] [--no-keyring] [--clock-file FILE] "
                   "[--serve PORT] [--sync-server URL] [--updater-endpoint URL] [--updater-pubkey KEY]\n",
                   argv[0]);
      return 2;
    }
  }
  if (no_keyring) {
    if (!options.vault) options.vault = test_host::make_test_vault(test_host::AuthMode::deny).services;
    options.vault->keychain = std::make_shared<test_host::UnavailableKeychain>();
  }
  if (options.data_dir.empty()) {
    std::fprintf(stderr,
                 "usage: %s --data-dir DIR [--auth allow|deny|cancel|no-agent] [--no-keyring] [--clock-file FILE] "
                 "[--serve PORT] [--sync-server URL] [--updater-endpoint URL] [--updater-pubkey KEY]\n",
                 argv[0]);
    return 2;
  }
  if (serve_port) return serve(std::move(options), *serve_port);

  std::mutex out_mutex;
  std::condition_variable answered;
  std::set<std::string> pending;
  auto host = test_host::Host::start(options);
  if (!host) {
    std::fprintf(stderr, "host failed to start: %s\n", host.error().full().c_str());
    return 1;
  }
  (*host)->set_line_observer([&](const std::string& line) {
    std::lock_guard lock(out_mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    auto parsed = shell::Json::parse(line, nullptr, false);
    if (parsed.is_object() && parsed.contains("id")) {
      pending.erase(parsed["id"].dump());
      answered.notify_all();
    }
  }, /*with_past_events=*/true);

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    auto parsed = shell::Json::parse(line, nullptr, false);
    {
      std::lock_guard lock(out_mutex);
      if (parsed.is_object() && parsed.contains("id")) pending.insert(parsed["id"].dump());
    }
    (*host)->send(line);
  }
  std::unique_lock lock(out_mutex);
  answered.wait_for(lock, std::chrono::seconds(30), [&] { return pending.empty(); });
  return pending.empty() ? 0 : 1;
}
