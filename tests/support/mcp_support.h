// Helpers of the AI tool access tests: a notes database with known rows, environment
// overrides, answers of an in-process server, and a bounded run of the real executable.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "mcp/server.h"
#include "tests/support/test_support.h"

// POSIX leaves this declaration to the program; run_process reads it to build the child's
// environment.
extern char** environ;

namespace mcp_test {

// Sets or unsets environment variables for the life of the value, then restores them.
class EnvOverride {
 public:
  void set(const std::string& name, const std::optional<std::string>& value) {
    // Only the first set of a name saves the old value. If X is 1 and is set to 2 and then 3, the
    // destructor still puts back 1.
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      // nullopt records that the variable was unset, which is different from being set to an empty
      // string.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
  ~EnvOverride() {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

inline void exec_ok(base::sqlite::Connection& db, const std::string& sql,
                    std::initializer_list<base::sqlite::Param> params = {}) {
  auto done = db.execute(sql, params);
  // A fatal assertion returns from this function only, so the calling test runs on after a failed
  // statement unless it checks for one.
  ASSERT_TRUE(done.has_value()) << sql << ": " << (done ? "" : done.error().full());
}

inline void add_block(base::sqlite::Connection& db, const std::string& id, const std::string& date,
                      const std::string& sort_key, const std::string& updated_at, const std::string& content,
                      const std::optional<std::string>& title, bool locked = false) {
  // updated_at fills both createdAt and updatedAt, so a row made here always looks unedited.
  exec_ok(db,
          "INSERT INTO blocks (blockId, content, createdAt, updatedAt, assignedDate, sortKey, version, isLocked, "
          "title) VALUES (?, ?, ?, ?, ?, ?, 'v1', ?, ?)",
          {id, content, updated_at, updated_at, date, sort_key, locked ? 1 : 0, title});
}

inline void add_inline(base::sqlite::Connection& db, const std::string& id, const std::string& parent,
                       const std::string& language, const std::string& content) {
  exec_ok(db,
          "INSERT INTO inline_blocks (blockId, parentBlockId, content, language, createdAt, updatedAt, version) "
          "VALUES (?, ?, ?, ?, 't', 't', 'v1')",
          {id, parent, content, language});
}

inline void add_collection(base::sqlite::Connection& db, const std::string& id, const std::string& name,
                           const std::string& created_at) {
  exec_ok(db, "INSERT INTO collections (collectionId, name, color, createdAt, version) VALUES (?, ?, '', ?, 'v1')",
          {id, name, created_at});
}

inline void add_member(base::sqlite::Connection& db, const std::string& block, const std::string& collection) {
  exec_ok(db, "INSERT INTO block_collections (blockId, collectionId, version) VALUES (?, ?, 'v1')",
          {block, collection});
}

inline void set_switch(base::sqlite::Connection& db, const std::optional<std::string>& value) {
  // nullopt removes the row, so a test can tell a setting that was never stored from one stored
  // with some value.
  if (!value) return exec_ok(db, "DELETE FROM app_settings WHERE key = 'mcp_enabled'");
  exec_ok(db, "INSERT OR REPLACE INTO app_settings (key, value) VALUES ('mcp_enabled', ?)", {*value});
}

// The answer line an in-process server gives for `line` ("" for no answer).
inline std::string answer(mcp::Server& server, const std::string& line) {
  boost::asio::io_context io;
  std::optional<mcp::Json> out;
  bool done = false;
  boost::asio::co_spawn(io, server.handle_line(line), [&](std::exception_ptr e, std::optional<mcp::Json> a) {
    // An exception from the server leaves through io.run() and reaches the calling test.
    if (e) std::rethrow_exception(e);
    out = std::move(a);
    done = true;
  });
  io.run();
  // run() also returns when it has no work left, so done tells a handler that finished without an
  // answer from one that never finished. Both return an empty string.
  EXPECT_TRUE(done);
  return out ? out->dump(-1, ' ', false, mcp::Json::error_handler_t::replace) : std::string();
}

// The exact answer line of a tool call that produced `text`, or failed with it.
inline std::string tool_line(const std::string& id, const std::string& text, bool is_error = false) {
  // The keys are in alphabetical order, as the JSON library prints them, because tests compare
  // whole lines. The text is escaped by dump(), but id is pasted as it is, so a string id must
  // bring its own quotes.
  return "{\"id\":" + id + ",\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":" + mcp::Json(text).dump() +
         ",\"type\":\"text\"}]" + (is_error ? ",\"isError\":true" : "") + "}}";
}

// A tools/call request line.
inline std::string call_line(const std::string& id, const std::string& name, const std::string& args_json) {
  // Nothing is escaped here: args_json must already be JSON text, and id and name go in unchanged.
  return "{\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"method\":\"tools/call\",\"params\":{\"name\":\"" + name +
         "\",\"arguments\":" + args_json + "}}";
}

struct ProcessResult {
  // It also stays -1 when the pipes cannot be made or a signal ends the process.
  int exit_code = -1;  // -1: killed after the time limit
  std::string out;
  std::string err;
};

// Runs `argv` with `input` on its standard input and the environment changed by `env`
// (a value of nullopt removes the variable). With `close_output` the read end of its
// standard output is closed before any input is sent. Killed after `limit`.
inline ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input,
                                 const std::map<std::string, std::optional<std::string>>& env = {},
                                 bool close_output = false,
                                 std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  ProcessResult result;
  int in[2], out[2], err[2];
  // Close-on-exec drops the child's spare pipe ends at execve, while the dup2 copies stay open.
  // Otherwise the child would hold the write end of its own input and never see it end.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return result;

  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    // Variables named in env are left out here and added below if they have a value, so no name
    // appears twice. For "HOME=/root" the name compared is "HOME".
    if (!env.contains(entry.substr(0, entry.find('=')))) env_strings.push_back(entry);
  }
  for (const auto& [name, value] : env) {
    if (value) env_strings.push_back(name + "=" + *value);
  }
  // These arrays point into env_strings and argv_copy, which must not change until execve.
  // Building them before the fork leaves the child no memory to allocate.
  std::vector<char*> envp, args;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& s : argv_copy) args.push_back(s.data());
  args.push_back(nullptr);

  const pid_t pid = ::fork();
  // execve does not search PATH, so argv[0] must be a path. Exit code 127 means the program could
  // not be started.
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (close_output) ::close(out[0]);

  // Feed input and drain both outputs together, so that no pipe fills up.
  std::size_t written = 0;
  // -1 marks a closed descriptor; poll skips negative entries and reports no events for them.
  int in_fd = in[1], out_fd = close_output ? -1 : out[0], err_fd = err[0];
  // With nothing to send, closing at once lets the child see the end of its input.
  if (input.empty()) ::close(in_fd), in_fd = -1;
  ::signal(SIGPIPE, SIG_IGN);
  // One deadline covers both the transfer below and the wait for exit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while ((in_fd >= 0 || out_fd >= 0 || err_fd >= 0) && std::chrono::steady_clock::now() < deadline) {
    pollfd fds[3] = {{in_fd, POLLOUT, 0}, {out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    // The 100 ms limit wakes the loop to check the deadline even when the child is silent.
    if (::poll(fds, 3, 100) < 0) break;
    if (in_fd >= 0 && (fds[0].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t n = ::write(in_fd, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      // A failed write means the child stopped reading. With SIGPIPE ignored this is an error
      // return and does not kill the test process, and the outputs are still drained.
      if (n < 0 || written == input.size()) ::close(in_fd), in_fd = -1;
    }
    for (int k = 1; k < 3; ++k) {
      // A reference, so that setting fd to -1 below also ends that stream for the outer loop.
      int& fd = k == 1 ? out_fd : err_fd;
      // POLLHUP can arrive with data still in the pipe, so reading goes on until read returns 0.
      if (fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0)
        ::close(fd), fd = -1;
      else
        (k == 1 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
    }
  }
  for (int fd : {in_fd, out_fd, err_fd}) {
    if (fd >= 0) ::close(fd);
  }
  int status = 0;
  while (true) {
    // A child may close its outputs and keep running, so the wait polls and does not block past
    // the deadline.
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      // The killed child has been reaped; exit_code is still -1, and the output gathered so far is
      // kept.
      return result;
    }
    ::usleep(10000);
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

}  // namespace mcp_test
