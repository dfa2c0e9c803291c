// The headless test host: the desktop assembly without a window.
//
//   morvik_test_host --data-dir DIR [--auth allow|deny|cancel] [--clock-file FILE]
//
// The vault keeps its key in memory; --auth scripts the answer of the authentication prompt
// (default deny), --clock-file moves the vault's clock by the seconds written in FILE.
//
// Reads one JSON request per line on stdin, {"id":1,"cmd":"load_all_blocks","args":{}}, and
// writes one line per answer, {"id":1,"ok":...} or {"id":1,"err":"..."}, and one line per
// event, {"event":"sync-event","payload":{...}}. At the end of input it waits for the
// outstanding answers (at most 30 s) and exits.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <set>
#include <string>

#include "tests/host/headless.h"
#include "tests/host/vault_injection.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  test_host::Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--data-dir" && i + 1 < argc) {
      options.data_dir = argv[++i];
    } else if (arg == "--auth" && i + 1 < argc && test_host::parse_auth_mode(argv[i + 1])) {
      options.vault = test_host::make_test_vault(*test_host::parse_auth_mode(argv[++i])).services;
    } else if (arg == "--clock-file" && i + 1 < argc) {
      test_host::use_clock_file(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s --data-dir DIR [--auth allow|deny|cancel] [--clock-file FILE]\n", argv[0]);
      return 2;
    }
  }
  if (options.data_dir.empty()) {
    std::fprintf(stderr, "usage: %s --data-dir DIR [--auth allow|deny|cancel] [--clock-file FILE]\n", argv[0]);
    return 2;
  }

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
  });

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
