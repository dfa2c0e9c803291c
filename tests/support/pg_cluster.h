// A private PostgreSQL cluster for tests: initdb in a temporary folder, listening only on
// 127.0.0.1 at a free port (and a socket in that folder), trust authentication for the one
// user "morvik", stopped and removed when the value is dropped. When the tests run as root the
// cluster runs as the unprivileged user "nobody" (PostgreSQL refuses root), through runuser.
//
// `PgCluster::start` fails with `kMissing` in the message when the PostgreSQL binaries are not
// installed, so that callers can skip with a clear message.
#pragma once

#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "base/result.h"

namespace test_support {

class PgCluster {
 public:
  static constexpr const char* kMissing = "PostgreSQL binaries (initdb, pg_ctl) are not installed";

  static base::Result<std::unique_ptr<PgCluster>> start() {
    auto bin = find_bin();
    if (bin.empty()) return base::fail(kMissing);
    auto self = std::unique_ptr<PgCluster>(new PgCluster());
    self->bin_ = bin;
    std::random_device rd;
    self->dir_ = std::filesystem::temp_directory_path() / ("morvik-pg-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(self->dir_);
    if (::geteuid() == 0) {
      const passwd* pw = ::getpwnam("nobody");
      if (pw == nullptr) return base::fail("running as root, but there is no user nobody to run PostgreSQL");
      self->run_as_ = "runuser -u nobody -- ";
      if (::chown(self->dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0)
        return base::fail("cannot hand the folder to nobody");
    }
    const auto data = self->dir_ / "data";
    // The server writes its own log (as its user); our shell writes the tools' output.
    const std::string log = (self->dir_ / "postgres.log").string();
    const std::string tool_log = (self->dir_ / "tools.log").string();
    if (self->sh(self->bin("initdb") + " -D " + data.string() + " -U morvik --auth=trust --no-sync -E UTF8 >" +
                 tool_log + " 2>&1") != 0) {
      return base::fail("initdb failed; see " + tool_log);
    }
    // A free port, found by binding port 0; the retry covers the rare race with another taker.
    for (int attempt = 0; attempt < 5; ++attempt) {
      self->port_ = free_port();
      const std::string opts = "-c listen_addresses=127.0.0.1 -p " + std::to_string(self->port_) + " -k " +
                               self->dir_.string() + " -c fsync=off -c max_connections=200";
      if (self->sh(self->bin("pg_ctl") + " -D " + data.string() + " -o '" + opts + "' -l " + log +
                   " -w -t 30 start >>" + tool_log + " 2>&1") == 0) {
        self->running_ = true;
        return self;
      }
    }
    return base::fail("pg_ctl start failed; see " + log + " and " + tool_log);
  }

  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;
  ~PgCluster() {
    if (running_) sh(bin("pg_ctl") + " -D " + (dir_ / "data").string() + " -m fast -w -t 30 stop >/dev/null 2>&1");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // A libpq URI for `database`.
  std::string uri(const std::string& database = "postgres") const {
    return "postgresql://morvik@127.0.0.1:" + std::to_string(port_) + "/" + database;
  }

  // A new, empty database with a name of its own; its URI.
  base::Result<std::string> fresh_database() {
    static std::atomic<int> counter{0};
    const std::string name = "t" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
    PGconn* conn = PQconnectdb(uri().c_str());
    if (PQstatus(conn) != CONNECTION_OK) {
      std::string e = PQerrorMessage(conn);
      PQfinish(conn);
      return base::fail("cannot connect to the test cluster: " + e);
    }
    // The name is made above from digits only, never from input.
    PGresult* res = PQexec(conn, ("CREATE DATABASE " + name).c_str());
    const bool ok = PQresultStatus(res) == PGRES_COMMAND_OK;
    std::string e = ok ? "" : PQerrorMessage(conn);
    PQclear(res);
    PQfinish(conn);
    if (!ok) return base::fail("CREATE DATABASE failed: " + e);
    return uri(name);
  }

  int port() const { return port_; }

  // Stops the cluster (fast: sessions are ended) and starts it again on the same port.
  base::Status restart() {
    const std::string tool_log = (dir_ / "tools.log").string();
    if (sh(bin("pg_ctl") + " -D " + (dir_ / "data").string() + " -m fast -w -t 60 restart >>" + tool_log + " 2>&1") !=
        0) {
      running_ = false;
      return base::fail("pg_ctl restart failed; see " + tool_log);
    }
    return {};
  }

  // Runs one statement on the database "postgres"; the number of rows it answered.
  base::Result<int> exec(const std::string& statement) {
    PGconn* conn = PQconnectdb(uri().c_str());
    if (PQstatus(conn) != CONNECTION_OK) {
      std::string e = PQerrorMessage(conn);
      PQfinish(conn);
      return base::fail("cannot connect to the test cluster: " + e);
    }
    PGresult* res = PQexec(conn, statement.c_str());
    const auto status = PQresultStatus(res);
    const bool ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
    const int rows = ok ? PQntuples(res) : 0;
    std::string e = ok ? "" : PQerrorMessage(conn);
    PQclear(res);
    PQfinish(conn);
    if (!ok) return base::fail("statement failed: " + e);
    return rows;
  }

 private:
  PgCluster() = default;

  static std::string find_bin() {
    std::error_code ec;
    const std::filesystem::path root = "/usr/lib/postgresql";
    if (std::filesystem::is_directory(root, ec)) {
      for (const auto& entry : std::filesystem::directory_iterator(root, ec)) {
        if (std::filesystem::exists(entry.path() / "bin" / "initdb") &&
            std::filesystem::exists(entry.path() / "bin" / "pg_ctl")) {
          return (entry.path() / "bin").string();
        }
      }
    }
    return "";
  }

  static int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
  }

  std::string bin(const std::string& name) const { return run_as_ + bin_ + "/" + name; }
  int sh(const std::string& command) const { return std::system(command.c_str()); }

  std::string bin_;
  std::string run_as_;
  std::filesystem::path dir_;
  int port_ = 0;
  bool running_ = false;
};

}  // namespace test_support
