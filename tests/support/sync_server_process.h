// Runs the sync server executable for a test: on 127.0.0.1 at a free port, with its SQLite
// store (or the store given) in a fresh temporary folder, and stops it with SIGTERM.
//
//   auto server = test_support::SyncServerProcess::start();
//   ASSERT_TRUE(server) << server.error().full();
//   client.base_url = (*server)->url();     // "http://127.0.0.1:PORT"
//
// The server's request log goes to `log_path()`. The executable is MORVIK_SYNC_SERVER (a
// compile definition of the tests), or the environment variable of that name. Not thread-safe;
// one value per server.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"

namespace test_support {

class SyncServerProcess {
 public:
  struct Options {
    std::string store;              // empty: sqlite:<temp folder>/sync.db
    std::vector<std::string> args;  // further options, e.g. {"--pairing-seconds", "2"}
    std::string executable;         // empty: the default above
    std::chrono::seconds start_timeout{15};
    unsigned long max_open_files = 0;  // 0: inherited; else the server's soft and hard limit
  };

  static base::Result<std::unique_ptr<SyncServerProcess>> start() { return start(Options{}); }

  static base::Result<std::unique_ptr<SyncServerProcess>> start(Options options) {
    std::string exe = options.executable.empty() ? default_executable() : options.executable;
    if (exe.empty() || ::access(exe.c_str(), X_OK) != 0) return base::fail("sync server executable not found: " + exe);
    auto self = std::unique_ptr<SyncServerProcess>(new SyncServerProcess());
    std::random_device rd;
    self->dir_ =
        std::filesystem::temp_directory_path() / ("morvik-sync-server-" + std::to_string(rd()) + std::to_string(rd()));
    std::error_code ec;
    std::filesystem::create_directories(self->dir_, ec);
    if (ec) return base::fail("cannot create " + self->dir_.string() + ": " + ec.message());
    std::vector<std::string> argv = {
        exe, "--listen", "127.0.0.1:0", "--store",
        options.store.empty() ? "sqlite:" + (self->dir_ / "sync.db").string() : options.store};
    argv.insert(argv.end(), options.args.begin(), options.args.end());

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return base::fail("pipe failed");
    const std::string log = self->log_path().string();
    const pid_t pid = ::fork();
    if (pid < 0) return base::fail("fork failed");
    if (pid == 0) {
      if (options.max_open_files > 0) {
        rlimit files{options.max_open_files, options.max_open_files};
        ::setrlimit(RLIMIT_NOFILE, &files);
      }
      ::dup2(out[1], 1);
      const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (err >= 0) ::dup2(err, 2);
      std::vector<char*> cargs;
      for (auto& a : argv) cargs.push_back(a.data());
      cargs.push_back(nullptr);
      ::execv(cargs[0], cargs.data());
      ::_exit(127);
    }
    ::close(out[1]);
    self->pid_ = pid;
    self->out_ = out[0];

    // The first line is "listening on URL".
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + options.start_timeout;
    while (line.find('\n') == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return base::fail("sync server did not start in time; log: " + self->log_text());
      pollfd fd{self->out_, POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[256];
      const ssize_t n = ::read(self->out_, buf, sizeof buf);
      if (n <= 0) return base::fail("sync server ended before listening; log: " + self->log_text());
      line.append(buf, static_cast<std::size_t>(n));
    }
    line.resize(line.find('\n'));
    constexpr std::string_view prefix = "listening on ";
    if (!line.starts_with(prefix)) return base::fail("unexpected first line from the sync server: " + line);
    self->url_ = line.substr(prefix.size());
    return self;
  }

  SyncServerProcess(const SyncServerProcess&) = delete;
  SyncServerProcess& operator=(const SyncServerProcess&) = delete;
  ~SyncServerProcess() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  const std::string& url() const { return url_; }
  // "ws://127.0.0.1:PORT"
  std::string ws_url() const { return "ws" + url_.substr(4); }
  std::uint16_t port() const { return static_cast<std::uint16_t>(std::stoi(url_.substr(url_.rfind(':') + 1))); }
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path log_path() const { return dir_ / "server.log"; }
  pid_t pid() const { return pid_; }

  // SIGTERM, then up to 10 s for a clean end (SIGKILL after that). Answers the exit status as
  // waitpid gives it, or -1 when it was already stopped.
  int stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    if (out_ >= 0) ::close(out_);
    out_ = -1;
    return status;
  }

  // SIGKILL, as a crash or the out-of-memory killer would end it; waits until it is gone.
  void kill_now() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    if (out_ >= 0) ::close(out_);
    out_ = -1;
  }

  // Resident memory now and at its peak, in KiB (-1 when unknown).
  long resident_kib() const { return status_kib("VmRSS:"); }
  long peak_resident_kib() const { return status_kib("VmHWM:"); }

  std::string log_text() const {
    std::string text;
    if (FILE* f = std::fopen(log_path().c_str(), "r")) {
      char buf[4096];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
      std::fclose(f);
    }
    return text;
  }

 private:
  SyncServerProcess() = default;

  long status_kib(const char* field) const {
    long value = -1;
    if (FILE* f = std::fopen(("/proc/" + std::to_string(pid_) + "/status").c_str(), "r")) {
      char line[256];
      while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, field, std::strlen(field)) == 0) value = std::atol(line + std::strlen(field));
      }
      std::fclose(f);
    }
    return value;
  }

  static std::string default_executable() {
    if (const char* env = std::getenv("MORVIK_SYNC_SERVER"); env && *env) return env;
#ifdef MORVIK_SYNC_SERVER
    return MORVIK_SYNC_SERVER;
#else
    return "";
#endif
  }

  std::filesystem::path dir_;
  std::string url_;
  pid_t pid_ = -1;
  int out_ = -1;
};

}  // namespace test_support
